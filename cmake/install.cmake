# Installation and the CMake package: the deliverable libraries with every library of the
# project they need at run time, their public headers, the two tools and the package files, so
# that a user's project can say
#
#   find_package(vantorel_trialkit REQUIRED)
#   target_link_libraries(my_tests PRIVATE vantorel_trialkit::probekit vantorel_trialkit::runorder)
#
# Included at the end of the top-level CMakeLists.txt, when every folder has added its targets:
# the set of installed libraries is the link closure of the deliverables and the tools, so a
# library that a module adds later is installed as soon as something installed links it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VTK_PACKAGE_VERSION 0.1.0)
set(VTK_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vantorel_trialkit)

# test_config is not a deliverable of its own, but test programs read testfleet's output with it.
set(_vtk_deliverables RunVerdict FaultFlagHandler logplan MissingValueError sharedkit kvt_except
    kvt_https kvt_cred sharedkit_aws aws probekit runorder test_config)
set(_vtk_programs subnetscout testfleet)

# The imported targets that the exported link interfaces may name, by namespace, and the line that
# the package configuration needs to make each of them again in the user's project.
set(_vtk_dep_Threads "find_dependency(Threads)")
set(_vtk_dep_nlohmann_json "find_dependency(nlohmann_json 3)")
set(_vtk_dep_GTest "find_dependency(GTest)")
set(_vtk_dep_OpenSSL "find_dependency(OpenSSL)")
set(_vtk_dep_CURL "find_dependency(CURL)")
set(_vtk_dep_CLI11 "find_dependency(CLI11)")

# The target behind an item of a link list, or empty for a plain library name or flag.
function(_vtk_link_item_target item out)
  set(t "")
  if(item MATCHES "^\\$<LINK_ONLY:([^<>]+)>$")
    set(item "${CMAKE_MATCH_1}")
  endif()
  if(NOT item MATCHES "^\\$<" AND TARGET "${item}")
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      set(item "${aliased}")
    endif()
    set(t "${item}")
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

# The project's own libraries that the given targets link, directly or not (the targets
# themselves included when they are libraries).
function(_vtk_link_closure out)
  set(seen "")
  set(libs "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${t}")
    get_target_property(type "${t}" TYPE)
    if(type MATCHES "^(SHARED|STATIC|INTERFACE)_LIBRARY$")
      list(APPEND libs "${t}")
    endif()
    set(items "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(items "${t}" LINK_LIBRARIES)
    endif()
    get_target_property(iitems "${t}" INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS items iitems)
      _vtk_link_item_target("${item}" dep)
      if(dep)
        get_target_property(imported "${dep}" IMPORTED)
        if(NOT imported)
          list(APPEND todo "${dep}")
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} "${libs}" PARENT_SCOPE)
endfunction()

set(_vtk_roots "")
set(_vtk_installed_programs "")
foreach(t IN LISTS _vtk_deliverables _vtk_programs)
  if(TARGET ${t})
    list(APPEND _vtk_roots ${t})
    if(t IN_LIST _vtk_programs)
      list(APPEND _vtk_installed_programs ${t})
    endif()
  elseif(t IN_LIST _vtk_deliverables)
    message(WARNING "install: deliverable library ${t} is not defined; it is left out")
  endif()
endforeach()
_vtk_link_closure(_vtk_libraries ${_vtk_roots})

# Installed binaries find the package's libraries beside them (libraries) or in the library
# folder next to theirs (programs), wherever the prefix is.
file(RELATIVE_PATH _vtk_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
if(_vtk_installed_programs)
  set_target_properties(${_vtk_installed_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${_vtk_bin_to_lib}")
endif()

# runorder's GoogleTest bridge needs GoogleTest in the test program (see test_utils/runorder.cmake);
# inside this tree every test program links it already.
if(TARGET runorder)
  set_property(TARGET runorder APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<INSTALL_INTERFACE:GTest::gtest>")
endif()

# A sanitizer build of the package needs its users built the same way (the runtime must come
# first in the program, and the headers' inline code is checked alike).
if(VTK_SANITIZE STREQUAL "address")
  set(_vtk_san -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VTK_SANITIZE STREQUAL "thread")
  set(_vtk_san -fsanitize=thread)
else()
  set(_vtk_san "")
endif()

set(_vtk_deps "")
foreach(lib IN LISTS _vtk_libraries)
  get_target_property(type ${lib} TYPE)
  # The headers are C++20.
  set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_COMPILE_FEATURES cxx_std_20)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  foreach(flag IN LISTS _vtk_san)
    set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS "$<INSTALL_INTERFACE:${flag}>")
    set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_OPTIONS "$<INSTALL_INTERFACE:${flag}>")
  endforeach()

  # The link interface as users of the installed package see it. A pkg-config library that a
  # shared library of ours links publicly is needed by that library alone (no installed header
  # includes one), so users neither need its development files nor link it themselves.
  get_target_property(items ${lib} INTERFACE_LINK_LIBRARIES)
  if(NOT items)
    continue()
  endif()
  set(rewritten "")
  foreach(item IN LISTS items)
    if(type STREQUAL "SHARED_LIBRARY" AND item MATCHES "^PkgConfig::")
      list(APPEND rewritten "$<BUILD_INTERFACE:${item}>")
      continue()
    endif()
    list(APPEND rewritten "${item}")
    set(installed_item "${item}")
    if(item MATCHES "^\\$<BUILD_INTERFACE:")
      continue()
    elseif(item MATCHES "^\\$<(INSTALL_INTERFACE|LINK_ONLY):([^<>]+)>$")
      set(installed_item "${CMAKE_MATCH_2}")
    endif()
    if(installed_item MATCHES "^([A-Za-z0-9_]+)::(.+)$" AND NOT installed_item IN_LIST _vtk_libraries)
      set(ns "${CMAKE_MATCH_1}")
      if(DEFINED _vtk_dep_${ns})
        list(APPEND _vtk_deps "${_vtk_dep_${ns}}")
      else()
        message(WARNING "install: ${lib} links ${installed_item} in its public interface, which "
                        "cmake/install.cmake does not know how to find for users of the package")
      endif()
    endif()
  endforeach()
  set_property(TARGET ${lib} PROPERTY INTERFACE_LINK_LIBRARIES "${rewritten}")
endforeach()
list(REMOVE_DUPLICATES _vtk_deps)
list(JOIN _vtk_deps "\n" VTK_PACKAGE_DEPENDENCIES)

install(TARGETS ${_vtk_libraries} ${_vtk_installed_programs}
  EXPORT vantorel_trialkitTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Public headers under include/, at the repository-relative paths they include each other by.
# Tests, samples and the test servers of the facilities stay behind.
set(_vtk_header_rules FILES_MATCHING PATTERN "*.hpp"
    PATTERN "*_test.hpp" EXCLUDE PATTERN "*_testbed.hpp" EXCLUDE PATTERN "testing" EXCLUDE
    PATTERN "sample" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/test_utils
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} ${_vtk_header_rules})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bin/core ${PROJECT_SOURCE_DIR}/bin/lib
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bin ${_vtk_header_rules})

install(EXPORT vantorel_trialkitTargets
  NAMESPACE vantorel_trialkit::
  DESTINATION ${VTK_PACKAGE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vantorel_trialkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vantorel_trialkitConfig.cmake
  INSTALL_DESTINATION ${VTK_PACKAGE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vantorel_trialkitConfigVersion.cmake
  VERSION ${VTK_PACKAGE_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vantorel_trialkitConfig.cmake
              ${PROJECT_BINARY_DIR}/vantorel_trialkitConfigVersion.cmake
  DESTINATION ${VTK_PACKAGE_CMAKE_DIR})
