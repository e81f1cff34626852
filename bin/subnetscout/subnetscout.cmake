# subnetscout: the run in a library part (subnetscout_lib), main() a thin shell.
add_library(subnetscout_lib SHARED
  ${CMAKE_CURRENT_LIST_DIR}/spoke_run.cpp)
target_link_libraries(subnetscout_lib
  PUBLIC platform_aws
  PRIVATE kvt_cred RunVerdict Globals platform_logging platform_util)
