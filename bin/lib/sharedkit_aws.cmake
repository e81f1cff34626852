find_package(nlohmann_json 3 REQUIRED)
add_library(sharedkit_aws SHARED ${CMAKE_CURRENT_LIST_DIR}/sharedkit_aws.cpp)
target_link_libraries(sharedkit_aws PUBLIC nlohmann_json::nlohmann_json)
vtk_test(NAME sharedkit_aws_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharedkit_aws_test.cpp
         LIBS sharedkit_aws platform_aws vtk_moto_env FIXTURES moto LOCK moto TIMEOUT 300)
