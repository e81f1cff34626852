add_library(nat SHARED ${CMAKE_CURRENT_LIST_DIR}/nat.cpp)
target_link_libraries(nat PUBLIC sharedkit_aws platform_aws PRIVATE Globals s3 test_config platform_logging platform_util)
