# The library is built from modules: one static library per area of the source
# tree, so that a test suite compiles and links only the areas it exercises.
#
#   vellari_module(NAME  DIRS <dir>... [RDIRS <dir>...] [DEPS <target>...])
#
# DIRS are globbed for *.cpp non-recursively, RDIRS recursively; both are
# relative to app/src. The headers in those directories belong to the module
# too: the layer check (check_layers.cmake) holds every include of a module
# to the module itself and its DEPS, transitively.
function(vellari_module name)
  cmake_parse_arguments(M "" "" "DIRS;RDIRS;DEPS" ${ARGN})
  string(CONCAT layer
    "list(APPEND VELLARI_LAYER_MODULES ${name})\n"
    "set(LAYER_${name}_DIRS \"${M_DIRS}\")\n"
    "set(LAYER_${name}_RDIRS \"${M_RDIRS}\")\n"
    "set(LAYER_${name}_DEPS \"${M_DEPS}\")\n")
  set_property(GLOBAL APPEND_STRING PROPERTY VELLARI_LAYER_MANIFEST "${layer}")
  set(srcs)
  foreach(d IN LISTS M_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${VELLARI_SRC}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d IN LISTS M_RDIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${VELLARI_SRC}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(srcs ${VELLARI_SRC}/runtime/empty_module.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC vellari_base ${M_DEPS})
  if(NOT name STREQUAL "vl_core")
    target_precompile_headers(${name} REUSE_FROM vl_core)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELLARI_MODULES ${name})
endfunction()

# Test suites mirror the source tree: a suite globs *.cpp from the test
# directories that mirror its module's source directories.
#
#   vellari_test(NAME DIRS <dir>... [RDIRS <dir>...] DEPS <module>... [LIBS <lib>...]
#                [PEERS <peer>...] [OWN_PCH | PCH_FROM <suite>])
#
# PEERS names the test servers of tests/peers that the suite's tests run
# against (azurite, s3, apache, rclone): CTest starts each once before the
# first of them and stops it after the last (fixtures peer_<peer>).
#
# The suites compile with the same flags, so they share one precompiled header
# (the first suite's; each copy is some 200 MB, twice that in the sanitizer
# build). OWN_PCH gives a suite its own, for one whose include paths or
# definitions differ; PCH_FROM takes another suite's.
function(vellari_test name)
  cmake_parse_arguments(T "OWN_PCH" "PCH_FROM" "DIRS;RDIRS;DEPS;LIBS;PEERS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS T_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d IN LISTS T_RDIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE vellari_test_support ${T_DEPS} ${T_LIBS})
  if(VELLARI_LLD AND LLD_PROGRAM)
    # lld, unlike ld.bfd, also takes a symbol from an archive named before the
    # reference: a support object that carries its own inline copy of a C++
    # library function (std::string::swap, wanted by gtest) would be pulled into
    # a suite that never uses it, with the modules it needs unlinked. With the
    # C++ library named first, its definitions win.
    target_link_options(${name} PRIVATE LINKER:--push-state,--no-as-needed -lstdc++ LINKER:--pop-state)
  endif()
  # Executables compile with -fPIE, the support library with -fPIC: the suites
  # cannot use the support library's precompiled header.
  get_property(pch_owner GLOBAL PROPERTY VELLARI_TEST_PCH_OWNER)
  if(T_PCH_FROM)
    set(pch_owner ${T_PCH_FROM})
  endif()
  if(T_OWN_PCH OR NOT pch_owner)
    target_precompile_headers(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/pch.h)
    if(NOT T_OWN_PCH)
      set_property(GLOBAL PROPERTY VELLARI_TEST_PCH_OWNER ${name})
    endif()
  else()
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELLARI_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELLARI_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_PEERS)
    # The discovered tests exist only when CTest runs; a script included after
    # the discovery's own gives them the fixtures (a list-valued property does
    # not survive gtest_discover_tests' PROPERTIES).
    list(TRANSFORM T_PEERS PREPEND peer_ OUTPUT_VARIABLE fixtures)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_peers.cmake)
    file(WRITE ${script}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES FIXTURES_REQUIRED \"${fixtures}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The test support libraries (tests/support): one static library per kind of
# helper, so that a suite links only the stand-ins it uses and each library
# links what its files include.
#
#   vellari_test_library(NAME [DIRS <dir>...] [FILES <file>...] [EXCLUDE <file>...]
#                        DEPS <target>...)
#
# DIRS (globbed for *.cpp non-recursively), FILES and EXCLUDE are relative to
# tests/. The layer check (check_layers.cmake) holds every include of the
# library's files to the library itself and its DEPS (modules and other test
# libraries), transitively, as it does for the modules.
function(vellari_test_library name)
  cmake_parse_arguments(L "" "" "DIRS;FILES;EXCLUDE;DEPS" ${ARGN})
  set(layer_dirs ${L_DIRS})
  list(TRANSFORM layer_dirs PREPEND "@tests/")
  set(layer_files ${L_FILES})
  list(TRANSFORM layer_files PREPEND "@tests/")
  string(CONCAT layer
    "list(APPEND VELLARI_LAYER_MODULES ${name})\n"
    "set(LAYER_${name}_DIRS \"${layer_dirs}\")\n"
    "set(LAYER_${name}_FILES \"${layer_files}\")\n"
    "set(LAYER_${name}_DEPS \"${L_DEPS}\")\n")
  set_property(GLOBAL APPEND_STRING PROPERTY VELLARI_LAYER_MANIFEST "${layer}")
  set(srcs)
  foreach(d IN LISTS L_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(f IN LISTS L_FILES)
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  foreach(f IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# Files of a module outside its directories (the entry routine at the root).
function(vellari_module_file name file)
  set_property(GLOBAL APPEND_STRING PROPERTY VELLARI_LAYER_MANIFEST
    "list(APPEND LAYER_${name}_FILES ${file})\n")
endfunction()

# Writes the layout of the modules and the test support libraries for the
# layer check and registers the check as a test. Call once, after the last
# module and test library.
function(vellari_layer_check)
  get_property(manifest GLOBAL PROPERTY VELLARI_LAYER_MANIFEST)
  file(WRITE ${PROJECT_BINARY_DIR}/module_layers.cmake "${manifest}")
  if(VELLARI_TESTS)
    add_test(NAME layer_check
      COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/module_layers.cmake
              -DSRC=${VELLARI_SRC} -DTESTS=${PROJECT_SOURCE_DIR}/tests
              -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  endif()
endfunction()
