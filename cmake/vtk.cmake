# Helpers shared by every folder of the project.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# Folders hold one "<module>.cmake" file per deliverable, so that modules of one folder can be
# added independently of each other.
macro(vtk_include_modules)
  file(GLOB _vtk_modules CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cmake")
  foreach(_m IN LISTS _vtk_modules)
    include(${_m})
  endforeach()
endmacro()

# Adds every sub-folder that has a CMakeLists.txt.
macro(vtk_add_subfolders)
  file(GLOB _vtk_children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(_c IN LISTS _vtk_children)
    if(IS_DIRECTORY ${_c} AND EXISTS ${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()

# vtk_test(NAME name SOURCES a.cpp ... LIBS lib ... [FIXTURES fixture ...] [LOCK resource ...]
#          [TIMEOUT seconds] [NO_MAIN])
# One ctest entry per test program; GoogleTest's own main unless NO_MAIN.
function(vtk_test)
  cmake_parse_arguments(T "NO_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;FIXTURES;LOCK;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VTK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VTK_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_LOCK}")
  endif()
endfunction()
