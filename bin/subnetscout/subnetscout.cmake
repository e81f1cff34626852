# subnetscout: the run in a library part (subnetscout_lib), main() a thin shell.
find_package(nlohmann_json 3 REQUIRED)
add_library(subnetscout_lib SHARED
  ${CMAKE_CURRENT_LIST_DIR}/subnetscout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spoke_run.cpp)
target_link_libraries(subnetscout_lib
  PUBLIC platform_aws nlohmann_json::nlohmann_json
  PRIVATE nat aws cli_run sharedkit kvt_cred RunVerdict Globals platform_logging platform_util)

add_executable(subnetscout ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(subnetscout PRIVATE subnetscout_lib)

vtk_test(NAME subnetscout_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subnetscout_test.cpp
         LIBS subnetscout_lib platform_aws platform_logging platform_util vtk_moto_env
         FIXTURES moto LOCK moto TIMEOUT 600
         ENV "SUBNETSCOUT=$<TARGET_FILE:subnetscout>")
add_dependencies(subnetscout_test subnetscout)
