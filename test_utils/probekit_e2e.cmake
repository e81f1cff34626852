# Test-instance handles (TestEC2, PrivateTestEC2) and the end-to-end traffic tests (E2ETest) of
# the probe library.
if(TARGET probekit)
  target_sources(probekit PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/probekit/TestEC2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probekit/PrivateTestEC2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probekit/E2ETest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probekit/e2e_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probekit/e2e_checks.cpp)

  # Report tables, verdicts, text forms and capture-text rules, with substitute handles.
  vtk_test(NAME probekit_e2e_offline_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/E2ETest_offline_test.cpp
    LIBS probekit platform_text platform_regex)
  # Real pings, captures and matrices between hosts of the lab (tests/lab).
  vtk_test(NAME probekit_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/E2ETest_test.cpp
    LIBS probekit
    FIXTURES lab LOCK lab TIMEOUT 900)
endif()
