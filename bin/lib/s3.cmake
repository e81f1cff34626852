find_package(OpenSSL REQUIRED)
add_library(s3 SHARED ${CMAKE_CURRENT_LIST_DIR}/s3.cpp)
target_link_libraries(s3 PUBLIC platform_aws PRIVATE platform_logging OpenSSL::Crypto)
vtk_test(NAME s3_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/s3_test.cpp
         LIBS s3 platform_aws platform_logging vtk_moto_env FIXTURES moto LOCK moto TIMEOUT 300)
