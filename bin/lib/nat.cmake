add_library(nat SHARED ${CMAKE_CURRENT_LIST_DIR}/nat.cpp)
target_link_libraries(nat PUBLIC sharedkit_aws platform_aws PRIVATE Globals s3 test_config platform_logging platform_util)
vtk_test(NAME nat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nat_test.cpp
         LIBS nat Globals platform_aws platform_logging platform_util vtk_moto_env FIXTURES moto LOCK moto TIMEOUT 300)
