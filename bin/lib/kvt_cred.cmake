add_library(kvt_cred SHARED ${CMAKE_CURRENT_LIST_DIR}/kvt_cred.cpp)
target_link_libraries(kvt_cred PRIVATE platform_http platform_logging platform_util)
vtk_test(NAME kvt_cred_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kvt_cred_test.cpp
         LIBS kvt_cred platform_http platform_logging platform_util vtk_fakes TIMEOUT 120)
