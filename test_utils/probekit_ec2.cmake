# EC2 power control joins the probekit library (defined in probekit.cmake).
if(TARGET probekit)
  target_sources(probekit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/probekit/EC2.cpp)
  target_link_libraries(probekit PUBLIC platform_aws PRIVATE platform_text)
  vtk_test(NAME probekit_EC2_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/EC2_test.cpp
    LIBS probekit platform_aws vtk_moto_env
    FIXTURES moto LOCK moto TIMEOUT 300)
endif()
