# The spoke run's parts of subnetscout_lib (after subnetscout.cmake, which defines the target):
# the password prompt and the spoke discovery.
target_sources(subnetscout_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/password_prompt.cpp)
target_link_libraries(subnetscout_lib PRIVATE spoke kvt_cred RunVerdict platform_logging)

# Records the waits of a subnetscout child process instead of waiting (preloaded by the tests).
add_library(spoke_sleep_recorder SHARED ${CMAKE_CURRENT_LIST_DIR}/spoke_sleep_recorder.cpp)

# The real subnetscout binary against the loopback controller and moto, also under a
# pseudo-terminal (openpty from libutil).
vtk_test(NAME spoke_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spoke_run_test.cpp
         LIBS platform_aws platform_http platform_util vtk_fakes vtk_moto_env util
         FIXTURES moto LOCK moto TIMEOUT 600
         ENV "SUBNETSCOUT=$<TARGET_FILE:subnetscout>;SPOKE_SLEEP_RECORDER=$<TARGET_FILE:spoke_sleep_recorder>")
add_dependencies(spoke_run_test subnetscout spoke_sleep_recorder)
