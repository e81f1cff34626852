# probekit: the probe library for test programs (SSH sessions and probes; further classes add
# their sources through their own .cmake files with target_sources).
add_library(probekit SHARED
  ${CMAKE_CURRENT_LIST_DIR}/probekit/SSHCmd.cpp)
target_link_libraries(probekit PUBLIC platform_ssh platform_logging platform_util
  PRIVATE platform_text platform_regex)

# Command texts, argument defaults and result rules, without any host.
vtk_test(NAME probekit_SSHCmd_offline_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/SSHCmd_offline_test.cpp
  LIBS probekit platform_text)
# Against real sshd hosts of the lab (tests/lab).
vtk_test(NAME probekit_SSHCmd_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/SSHCmd_test.cpp
  LIBS probekit platform_text
  FIXTURES lab LOCK lab TIMEOUT 600)
