find_package(nlohmann_json 3 REQUIRED)
add_library(aws SHARED ${CMAKE_CURRENT_LIST_DIR}/aws.cpp)
target_link_libraries(aws PUBLIC nlohmann_json::nlohmann_json platform_util PRIVATE platform_logging)
vtk_test(NAME aws_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aws_test.cpp
         LIBS aws platform_aws platform_logging vtk_moto_env FIXTURES moto LOCK moto TIMEOUT 300)
