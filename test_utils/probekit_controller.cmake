# The controller handle (ControllerSSH) of the probe library: the gateway command relay through
# the controller host, the gateways' route, rule and firewall checks, and log collection.
if(TARGET probekit)
  target_sources(probekit PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/probekit/ControllerSSH.cpp
    ${CMAKE_CURRENT_LIST_DIR}/probekit/gateway_hop.cpp)

  # Relay sequence, pauses, the checks' patterns and messages, refused values: against a
  # substituted relay and command channel, without any host.
  vtk_test(NAME probekit_ControllerSSH_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/ControllerSSH_test.cpp
    LIBS probekit platform_text platform_util)
  # Against the lab's controller host and gateways (tests/lab): real routes, rules, iptables.
  vtk_test(NAME probekit_ControllerSSH_lab_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probekit/ControllerSSH_lab_test.cpp
    LIBS probekit platform_text platform_util platform_ssh
    FIXTURES lab LOCK lab TIMEOUT 900)
endif()
