# testfleet: the run in a library part (testfleet_lib), main() a thin shell over cli_run.
find_package(nlohmann_json 3 REQUIRED)
add_library(testfleet_lib SHARED
  ${CMAKE_CURRENT_LIST_DIR}/testfleet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testfleet_deploy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testfleet_teardown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testfleet_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testfleet_results.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testfleet_worker.cpp)
target_link_libraries(testfleet_lib
  PUBLIC testfleet_resources platform_aws platform_util nlohmann_json::nlohmann_json
  PRIVATE cli_run sharedkit RunVerdict MissingValueError Globals test_config aws s3 platform_logging platform_text
          Threads::Threads)

add_executable(testfleet ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(testfleet PRIVATE testfleet_lib)

# The pieces of the driver in-process, against moto through the signature gate.
vtk_test(NAME testfleet_driver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/testfleet_driver_test.cpp
         LIBS testfleet_lib testfleet_resources MissingValueError test_config Globals platform_aws
              platform_logging platform_util vtk_moto_env vtk_fakes
         FIXTURES moto LOCK moto TIMEOUT 600)
# Deploy and revert of eight records in one process: the workers share the clients (also run
# under the thread sanitizer).
vtk_test(NAME testfleet_parallel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/testfleet_parallel_test.cpp
         LIBS testfleet_lib testfleet_resources Globals platform_aws platform_logging vtk_moto_env vtk_fakes
         FIXTURES moto LOCK moto TIMEOUT 600)
# The real program against moto.
vtk_test(NAME testfleet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/testfleet_test.cpp
         LIBS testfleet_resources platform_aws platform_logging platform_util vtk_moto_env vtk_fakes
         FIXTURES moto LOCK moto TIMEOUT 900
         ENV "TESTFLEET_PROGRAM=$<TARGET_FILE:testfleet>")
add_dependencies(testfleet_test testfleet)
