# cmake -DVTK_BUILD_DIR=... -DVTK_EXAMPLE_DIR=... [-DVTK_PROGRAMS=a;b] [-DVTK_GENERATOR=...]
#       [-DVTK_CXX_COMPILER=...] [-DVTK_JOBS=N] -P install_example.cmake
#
# 1. cmake --install of the build folder into a temporary prefix;
# 2. the installed tools answer --help from the prefix;
# 3. every installed header compiles on its own, with only what the package's targets give;
# 4. examples/ configures against the prefix alone and builds;
# 5. the example loads the package's libraries from the prefix, takes its test bed from a fleet
#    file and lists its ordered tests in the order written in its source; a missing or malformed
#    fleet file stops it with a message naming the file.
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
foreach(lib probekit runorder test_config platform_ssh platform_logging)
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
# The test bed comes from a fleet file as testfleet writes it: records with "ec2_ip" and
# "ec2_2nd_private_ip", and one that testfleet skipped (no private subnet), which has neither.
set(fleet "${work}/run-42/fleet.config")
file(WRITE "${fleet}" [=[
[
  {
    "nat_gw_id": "nat-0d71ff2ce6569ca41",
    "gw_private_ip": "10.60.0.146",
    "gw_public_ip": "198.51.100.7",
    "gw_subnet_id": "subnet-0ce28dd45b6cbb5c6",
    "gw_subnet_cidr": "10.60.0.0/24",
    "private_subnet_id": "subnet-0af7b838feb09b056",
    "private_subnet_cidr": "10.60.10.0/24",
    "private_subnet_gw_ip": "10.60.10.1",
    "ec2_ip": "198.51.100.20",
    "ec2_2nd_private_ip": "10.60.10.5"
  },
  {
    "nat_gw_id": "nat-0e82aa13d7c8f5b20",
    "gw_private_ip": "10.60.1.17",
    "gw_public_ip": "198.51.100.8",
    "gw_subnet_id": "subnet-0d13a4c2b7e9f0a11",
    "gw_subnet_cidr": "10.60.1.0/24",
    "private_subnet_id": "",
    "private_subnet_cidr": "",
    "private_subnet_gw_ip": ""
  },
  {
    "nat_gw_id": "nat-0f93bb24e8d9a6c31",
    "gw_private_ip": "10.60.2.33",
    "gw_public_ip": "198.51.100.9",
    "gw_subnet_id": "subnet-0e24b5d3c8fa01b22",
    "gw_subnet_cidr": "10.60.2.0/24",
    "private_subnet_id": "subnet-0b18c949ac1a16c67",
    "private_subnet_cidr": "10.60.12.0/24",
    "private_subnet_gw_ip": "10.60.12.1",
    "ec2_ip": "198.51.100.21",
    "ec2_2nd_private_ip": "10.60.12.5"
  }
]
]=])
set(fleet_args --test-config "${fleet}" --key-file "${work}/run-42/vantorel-test-ec2-key-pair-vpc-0abc.pem")
execute_process(COMMAND "${program}" ${fleet_args} --gtest_list_tests OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("testbed_checks --test-config FILE --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()
if(NOT listing STREQUAL expected)
  fail("the ordered tests are not listed as written.\nexpected:\n${expected}\nlisted:\n${listing}")
endif()

# A fleet file that is missing or is not one stops the program before any test, with a message
# that names the file and the fault.
file(WRITE "${work}/not-json.config" [=[[{"ec2_ip": ]=])
file(WRITE "${work}/not-a-list.config" [=[{"ec2_ip": "198.51.100.20"}]=])
file(WRITE "${work}/not-a-record.config" [=[["198.51.100.20"]]=])
file(WRITE "${work}/number-address.config" [=[[{"private_subnet_id": "subnet-1", "ec2_ip": 7}]]=])
foreach(case "absent.config|Cannot read" "not-json.config|not JSON" "not-a-list.config|not a list of records"
             "not-a-record.config|record 1 is not an object" "number-address.config|record 1: \"ec2_ip\" is not a text")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 file)
  list(GET case 1 fault)
  execute_process(COMMAND "${program}" --test-config "${work}/${file}" --key-file k --gtest_list_tests
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(FIND "${err}" "${work}/${file}" at_path)
  string(FIND "${err}" "${fault}" at_fault)
  if(rc EQUAL 0 OR at_path EQUAL -1 OR at_fault EQUAL -1 OR out MATCHES "TestBed")
    fail("testbed_checks with the fleet file ${file} should stop naming it and \"${fault}\" "
         "(status ${rc}):\n${out}${err}")
  endif()
endforeach()
message(STATUS "installed package: headers compile, example builds and lists from a fleet file:\n${listing}")

file(REMOVE_RECURSE "${work}")
