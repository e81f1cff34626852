add_library(kvt_https SHARED ${CMAKE_CURRENT_LIST_DIR}/kvt_https.cpp)
target_link_libraries(kvt_https PUBLIC kvt_except platform_http PRIVATE platform_logging platform_text platform_util)
vtk_test(NAME kvt_https_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kvt_https_test.cpp
         LIBS kvt_https platform_logging platform_text platform_util vtk_fakes TIMEOUT 120)
