find_package(nlohmann_json 3 REQUIRED)
add_library(spoke SHARED ${CMAKE_CURRENT_LIST_DIR}/spoke.cpp)
target_link_libraries(spoke PUBLIC kvt_https platform_aws nlohmann_json::nlohmann_json
                      PRIVATE sharedkit_aws Globals test_config platform_logging platform_text platform_util)
vtk_test(NAME spoke_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spoke_test.cpp
         LIBS spoke Globals test_config platform_aws platform_http platform_logging platform_util vtk_fakes vtk_moto_env
         FIXTURES moto LOCK moto TIMEOUT 300)
