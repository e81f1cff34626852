find_package(nlohmann_json 3 REQUIRED)
add_library(test_config SHARED ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp)
target_link_libraries(test_config PUBLIC nlohmann_json::nlohmann_json PRIVATE platform_logging platform_util)
vtk_test(NAME test_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_config_test.cpp
         LIBS test_config Globals platform_logging)
