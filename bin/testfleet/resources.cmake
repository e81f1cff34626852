# testfleet's single-operation AWS functions (the driver's library part builds on them).
find_package(nlohmann_json 3 REQUIRED)
add_library(testfleet_resources SHARED
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources_iam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources_net.cpp)
target_link_libraries(testfleet_resources
  PUBLIC platform_aws nlohmann_json::nlohmann_json
  PRIVATE aws Globals s3 platform_logging platform_http platform_text platform_util)

vtk_test(NAME testfleet_resources_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
         LIBS testfleet_resources platform_logging platform_http vtk_fakes TIMEOUT 120)
vtk_test(NAME testfleet_resources_moto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_moto_test.cpp
         LIBS testfleet_resources Globals s3 platform_aws platform_logging platform_util vtk_fakes vtk_moto_env
         FIXTURES moto LOCK moto TIMEOUT 600)
