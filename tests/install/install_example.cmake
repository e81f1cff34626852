# cmake -DVTK_BUILD_DIR=... -DVTK_EXAMPLE_DIR=... [-DVTK_PROGRAMS=a;b] [-DVTK_GENERATOR=...]
#       [-DVTK_CXX_COMPILER=...] [-DVTK_JOBS=N] -P install_example.cmake
#
# 1. cmake --install of the build folder into a temporary prefix;
# 2. the installed tools answer --help from the prefix;
# 3. every installed header compiles on its own, with only what the package's targets give;
# 4. examples/ configures against the prefix alone and builds;
# 5. the example loads the package's libraries from the prefix and lists its ordered tests in the
#    order written in its source.
# The temporary folder is removed at the end, whatever the outcome.
cmake_minimum_required(VERSION 3.25)
foreach(v VTK_BUILD_DIR VTK_EXAMPLE_DIR)
  if(NOT ${v})
    message(FATAL_ERROR "install_example: ${v} is not set")
  endif()
endforeach()
if(NOT VTK_JOBS)
  set(VTK_JOBS 4)
endif()

set(tmp_root "$ENV{TMPDIR}")
if(NOT tmp_root)
  set(tmp_root /tmp)
endif()
string(RANDOM LENGTH 10 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
set(work "${tmp_root}/vtk-install-${tag}")
set(prefix "${work}/prefix")
file(MAKE_DIRECTORY "${work}")

macro(fail)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "install_example: " ${ARGN})
endmacro()

# run(<what> COMMAND ...): runs a command with its output shown; fails the test when it fails.
macro(run what)
  execute_process(${ARGN} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    fail("${what} failed (${_rc})")
  endif()
endmacro()

set(configure_args -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
    -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if(VTK_GENERATOR)
  list(APPEND configure_args -G "${VTK_GENERATOR}")
endif()
if(VTK_CXX_COMPILER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${VTK_CXX_COMPILER})
endif()

# 1
run("cmake --install" COMMAND ${CMAKE_COMMAND} --install "${VTK_BUILD_DIR}" --prefix "${prefix}")
foreach(f lib/libprobekit.so lib/librunorder.so include/test_utils/probekit.hpp
          include/test_utils/runorder/gtest.hpp lib/cmake/vantorel_trialkit/vantorel_trialkitConfig.cmake
          lib/cmake/vantorel_trialkit/vantorel_trialkitConfigVersion.cmake)
  if(NOT EXISTS "${prefix}/${f}")
    fail("${f} is not installed")
  endif()
endforeach()
file(GLOB_RECURSE stray RELATIVE "${prefix}" "${prefix}/include/*_test.*" "${prefix}/include/*_testbed.*"
     "${prefix}/include/tests/*" "${prefix}/include/*/testing/*")
if(stray)
  fail("test files installed: ${stray}")
endif()

# 2
list(FILTER VTK_PROGRAMS EXCLUDE REGEX "^$")
foreach(p IN LISTS VTK_PROGRAMS)
  if(NOT EXISTS "${prefix}/bin/${p}")
    fail("the program ${p} is not installed")
  endif()
  run("${p} --help from the prefix" COMMAND "${prefix}/bin/${p}" --help OUTPUT_QUIET)
endforeach()

# 3
set(hdr "${work}/headers")
file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/*.hpp")
set(sources "")
set(i 0)
foreach(h IN LISTS headers)
  math(EXPR i "${i} + 1")
  file(WRITE "${hdr}/h${i}.cpp" "#include \"${h}\"\n")
  list(APPEND sources "h${i}.cpp")
endforeach()
list(JOIN sources " " sources)
file(WRITE "${hdr}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(vtk_installed_headers LANGUAGES CXX)
find_package(vantorel_trialkit REQUIRED)
get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
add_library(headers OBJECT ${sources})
foreach(t IN LISTS imported)
  get_target_property(type \${t} TYPE)
  if(t MATCHES \"^vantorel_trialkit::\" AND NOT type STREQUAL \"EXECUTABLE\")
    target_link_libraries(headers PRIVATE \${t})
  endif()
endforeach()
")
run("configuring the header check" COMMAND ${CMAKE_COMMAND} -S "${hdr}" -B "${hdr}/build" ${configure_args})
# A failure here is a header that needs what the package does not give: a dependency missing from
# a library's public interface, a header left out, or a test helper that cmake/install.cmake
# should leave out.
run("compiling every installed header on its own"
    COMMAND ${CMAKE_COMMAND} --build "${hdr}/build" --parallel ${VTK_JOBS})

# 4
set(ex "${work}/example")
run("configuring examples/" COMMAND ${CMAKE_COMMAND} -S "${VTK_EXAMPLE_DIR}" -B "${ex}" ${configure_args})
file(STRINGS "${ex}/CMakeCache.txt" found_dir REGEX "^vantorel_trialkit_DIR:")
if(NOT found_dir MATCHES "=${prefix}/")
  fail("examples/ found the package elsewhere: ${found_dir}")
endif()
run("building examples/" COMMAND ${CMAKE_COMMAND} --build "${ex}" --parallel ${VTK_JOBS})

# 5
set(program "${ex}/testbed_checks")
execute_process(COMMAND ldd "${program}" OUTPUT_VARIABLE deps RESULT_VARIABLE rc)
foreach(lib probekit runorder platform_ssh platform_logging)
  if(NOT deps MATCHES "lib${lib}\\.so => ${prefix}/")
    fail("the example does not load lib${lib}.so from the prefix:\n${deps}")
  endif()
endforeach()

# The expected listing: fixtures in the order of their first test, each fixture's tests as written.
file(STRINGS "${VTK_EXAMPLE_DIR}/testbed_checks.cpp" declared REGEX "^RUNORDER_TEST_F\\(")
set(fixtures "")
foreach(line IN LISTS declared)
  if(NOT line MATCHES "^RUNORDER_TEST_F\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
    fail("cannot read the test declaration: ${line}")
  endif()
  if(NOT CMAKE_MATCH_1 IN_LIST fixtures)
    list(APPEND fixtures ${CMAKE_MATCH_1})
  endif()
  string(APPEND tests_${CMAKE_MATCH_1} "  ${CMAKE_MATCH_2}\n")
endforeach()
if(NOT fixtures)
  fail("no RUNORDER_TEST_F in the example")
endif()
set(expected "")
foreach(f IN LISTS fixtures)
  string(APPEND expected "${f}.\n${tests_${f}}")
endforeach()
execute_process(COMMAND "${program}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("testbed_checks --gtest_list_tests failed (${rc}):\n${listing}")
endif()
if(NOT listing STREQUAL expected)
  fail("the ordered tests are not listed as written.\nexpected:\n${expected}\nlisted:\n${listing}")
endif()
message(STATUS "installed package: headers compile, example builds and lists:\n${listing}")

file(REMOVE_RECURSE "${work}")
