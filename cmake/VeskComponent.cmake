# vesk_component(<dir-name> [LINKS <targets>...] [SLOW_TESTS <patterns>...])
#
# Declares the component in the current source directory as the static library
# vesk_<name> (hyphens become underscores): every .cpp beside the CMakeLists is a
# source, every *_test.cpp goes into the component's test program instead, and
# every test_*.cpp (fakes and fixtures shared by several test files) into the
# static library vesk_<name>_testing, compiled once and linked by that program.
# Headers are included from src/, so `#include "support/channel.hpp"` works
# everywhere. The LINKS list is the component's place in the architecture.
# SLOW_TESTS names the component's tests that ctest gives more time (see
# vesk_discover_tests), in whichever program they land.
#
# Outside Debug builds two things keep a clean build short, where a product
# library's optimised code is most of what it costs:
#  - the library's files are compiled together in unity batches of at most
#    VESK_UNITY_BATCH, the component split evenly (27 files make two batches
#    of 14 and 13). A batch parses the standard library, fmt and the JSON
#    library once, and, above all, optimises once each inline function and
#    template its files share, which every file on its own would optimise
#    again: two batches of 12 tui files cost 30% less than four of 6, and one
#    of 24 another 23% less. Names local to one file must therefore differ
#    from those of the other files of its component. A one-file change
#    recompiles its batch; the Debug build compiles each file on its own;
#  - the debug information is line tables alone (VESK_PRODUCT_DEBUG_INFO,
#    -g1): backtraces and profiles keep their functions, files and lines,
#    and each batch compiles in about 15% less time than with the full
#    information, whose locals of optimised code a debugger mostly showed
#    as "optimized out" anyway. Debug builds, which compile each file on
#    its own and unoptimised, show everything; `-DVESK_PRODUCT_DEBUG_INFO=-g`
#    brings the full information back to an optimised build.
set(VESK_UNITY_BATCH 24 CACHE STRING
    "Most product files compiled together in one unity batch outside Debug builds (0: each file on its own)")
set(VESK_PRODUCT_DEBUG_INFO "-g1" CACHE STRING
    "Debug information of product code in RelWithDebInfo builds (-g1: line tables; -g: everything)")

# A component with at most VESK_SHARED_TESTS_MAX_FILES test files has no test
# program of its own: its tests go into vesk_shared_tests, one program for all
# such components (see vesk_shared_test_program). Each program costs a parse of
# gtest, gmock and the common headers and a link, several CPU-seconds at -O0
# that a test file of a hundred lines does not otherwise come near. The rule
# counts files, which the build notices by itself: a component that gets more
# test files gets its own program at the next build. A test program of its own
# also suits a component whose CMakeLists gives its tests settings of their own
# (definitions, dependencies); such a component says OWN_TEST_PROGRAM.
set(VESK_SHARED_TESTS_MAX_FILES 5 CACHE STRING
    "Most test files of a component whose tests go into the shared test program (0: none do)")

function(vesk_component dir_name)
  cmake_parse_arguments(ARG "OWN_TEST_PROGRAM" "" "LINKS;TEST_LINKS;SLOW_TESTS" ${ARGN})
  string(REPLACE "-" "_" name "${dir_name}")
  set(target vesk_${name})

  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(tests ${sources})
  set(test_helpers ${sources})
  list(FILTER sources EXCLUDE REGEX "(_test|/test_[^/]*)\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  list(FILTER test_helpers INCLUDE REGEX "/test_[^/]*\\.cpp$")

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
    vesk_code_sections(${target})
    vesk_product_build(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
  add_library(vesk::${name} ALIAS ${target})

  if(VESK_BUILD_TESTS AND tests)
    if(test_helpers)
      add_library(${target}_testing STATIC ${test_helpers})
      target_link_libraries(${target}_testing PUBLIC ${target} ${ARG_TEST_LINKS})
      target_include_directories(${target}_testing PUBLIC ${PROJECT_SOURCE_DIR})
      vesk_test_target(${target}_testing)
      list(APPEND ARG_TEST_LINKS ${target}_testing)
    endif()
    list(LENGTH tests test_count)
    if(NOT ARG_OWN_TEST_PROGRAM AND test_count LESS_EQUAL VESK_SHARED_TESTS_MAX_FILES)
      set_property(GLOBAL APPEND PROPERTY VESK_SHARED_SLOW_TESTS ${ARG_SLOW_TESTS})
      vesk_share_tests("${tests}" ${target} ${ARG_TEST_LINKS})
      return()
    endif()
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_LINKS}
                          GTest::gmock GTest::gtest GTest::gtest_main)
    target_include_directories(${target}_tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${target}_tests PRIVATE
      VESK_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    vesk_test_target(${target}_tests)
    vesk_discover_tests(${target}_tests "${ARG_SLOW_TESTS}" LABELS ${dir_name})
  endif()
endfunction()

# vesk_discover_tests(<program> <slow> [<property> <value>...]): the tests of
# <program>, found when ctest runs, with the given properties; listed in
# <program>_TESTS, save those that the gtest patterns <slow> name (`Suite.Name`,
# `Suite.*`), in <program>_SLOW_TESTS.
# ctest gives a test 120 s, and a slow one 600 s. A slow test does in seconds
# what a loaded machine stretches tenfold and more: tens of thousands of
# directories made and removed, each removal waiting for the disk, or one
# sandbox set up beside thousands of repositories on what is, at a load of 30
# on 8 cores, a quarter of a core. Its limit is there to end a hang, not to
# measure the machine; and no share of the machine that ctest hands out would
# hold it, as the load comes as much from other work on the machine.
function(vesk_discover_tests program slow)
  if(NOT slow)
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 ${ARGN})
    return()
  endif()
  list(JOIN slow ":" filter)
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${filter}"
                       PROPERTIES TIMEOUT 120 ${ARGN})
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}" TEST_LIST ${program}_SLOW_TESTS
                       PROPERTIES TIMEOUT 600 ${ARGN})
endfunction()

# vesk_share_tests(<tests> <target> <links>...): hands the test files <tests>
# of the component <target> to the shared test program, with the targets they
# link, named through the interface library <target>_test_links so that a
# package found in the component's directory alone is found from the program.
# Each file's test data directory is its own component's, and a definition of
# one source file would keep that file out of every unity batch; so each file
# is compiled through a generated one that defines VESK_TESTDATA_DIR, includes
# it and takes the definition back.
function(vesk_share_tests tests target)
  foreach(test IN LISTS tests)
    get_filename_component(file_name ${test} NAME)
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/shared_tests/${file_name})
    file(CONFIGURE OUTPUT ${wrapper} CONTENT "\
#define VESK_TESTDATA_DIR \"${CMAKE_CURRENT_SOURCE_DIR}/testdata\"
#include \"${test}\"
#undef VESK_TESTDATA_DIR
")
    set_property(GLOBAL APPEND PROPERTY VESK_SHARED_TEST_SOURCES ${wrapper})
  endforeach()
  add_library(${target}_test_links INTERFACE)
  target_link_libraries(${target}_test_links INTERFACE ${target} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VESK_SHARED_TEST_LINKS ${target}_test_links)
endfunction()

# vesk_shared_test_program(): the program of the tests that vesk_share_tests
# collected, once every component is declared. Its files compile in as few
# unity batches as VESK_TEST_UNITY_BATCH allows, the program split evenly, so
# the test files of components side by side must not share local names.
function(vesk_shared_test_program)
  get_property(sources GLOBAL PROPERTY VESK_SHARED_TEST_SOURCES)
  get_property(links GLOBAL PROPERTY VESK_SHARED_TEST_LINKS)
  get_property(slow GLOBAL PROPERTY VESK_SHARED_SLOW_TESTS)
  if(NOT sources)
    return()
  endif()
  add_executable(vesk_shared_tests ${sources})
  target_link_libraries(vesk_shared_tests PRIVATE ${links} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(vesk_shared_tests PRIVATE ${PROJECT_SOURCE_DIR})
  vesk_test_target(vesk_shared_tests)
  if(VESK_TEST_UNITY_BATCH GREATER 0)
    list(LENGTH sources count)
    math(EXPR batches "(${count} + ${VESK_TEST_UNITY_BATCH} - 1) / ${VESK_TEST_UNITY_BATCH}")
    math(EXPR batch_size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(vesk_shared_tests PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch_size})
  endif()
  vesk_discover_tests(vesk_shared_tests "${slow}")
  vesk_label_tests_by_source(vesk_shared_tests)
endfunction()

# vesk_label_tests_by_source(<program>): gives each test of <program>, found
# by gtest_discover_tests above, the label of the component whose file
# declares it (src/<component>/…), as a program of the component's own labels
# its tests, so `ctest -L '^paths$'` runs one component's tests wherever they
# are built. (-L takes a regular expression: plain `-L tool` also matches
# tools.) The program is asked which file declares each suite when the tests
# are listed, after the tests are found (VeskTestLabels.cmake). Tests outside
# the components carry e2e, interop, fuzz or test-support.
function(vesk_label_tests_by_source program)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "\
set(vesk_program \"$<TARGET_FILE:${program}>\")
set(vesk_tests \"\${${program}_TESTS};\${${program}_SLOW_TESTS}\")
set(vesk_labels_file \"${CMAKE_CURRENT_BINARY_DIR}/${program}_suite_labels.cmake\")
include(\"${PROJECT_SOURCE_DIR}/cmake/VeskTestLabels.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# vesk_bench(<name> <source> [LINKS <targets>...]): one benchmark program,
# built by the `benches` target (`make bench`) and not by a plain build: the
# tests never run them, and a fresh clone's `make test` should not pay for them.
function(vesk_bench name source)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${source})
  add_dependencies(benches bench_${name})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LINKS})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY VESK_BENCHES bench_${name})
endfunction()

function(vesk_product_build target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${VESK_PRODUCT_DEBUG_INFO}>")
  if(VESK_UNITY_BATCH GREATER 0)
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources count)
    math(EXPR batches "(${count} + ${VESK_UNITY_BATCH} - 1) / ${VESK_UNITY_BATCH}")
    math(EXPR batch_size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
    # A class of one file whose members are of that file's own unnamed
    # namespace is sound; g++ warns of it only because a batch includes the
    # file the way it would include a header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
