add_library(sharedkit SHARED ${CMAKE_CURRENT_LIST_DIR}/sharedkit.cpp)
target_link_libraries(sharedkit PUBLIC logplan platform_logging)

add_executable(sharedkit_probe ${CMAKE_CURRENT_LIST_DIR}/sharedkit_probe.cpp)
target_link_libraries(sharedkit_probe PRIVATE sharedkit RunVerdict)
vtk_test(NAME sharedkit_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharedkit_test.cpp
         LIBS sharedkit RunVerdict FaultFlagHandler MissingValueError platform_regex
         ENV "SHAREDKIT_PROBE=$<TARGET_FILE:sharedkit_probe>")
