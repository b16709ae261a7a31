# Run by ctest (through the file vesk_label_tests_by_source writes) after the
# tests of one program are found: labels each test with the component whose
# source file declares its suite. The program's own listing says which file
# that is (--gtest_output=json), read again only when the program changed.
#
# In: vesk_program (the test program), vesk_tests (its tests as
# gtest_discover_tests named them), vesk_labels_file (where the suite → label
# table is kept between runs).

# A program that is not built has no tests to label: ctest runs the labels of
# the programs that are (gtest_discover_tests' own include adds a test
# <program>_NOT_BUILT in its place, which carries no label).
if(NOT EXISTS "${vesk_program}")
  return()
endif()

if(NOT EXISTS "${vesk_labels_file}" OR "${vesk_program}" IS_NEWER_THAN "${vesk_labels_file}")
  set(listing_file "${vesk_labels_file}.json")
  execute_process(COMMAND "${vesk_program}" --gtest_list_tests "--gtest_output=json:${listing_file}"
                  OUTPUT_QUIET RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${vesk_program} could not list its tests")
  endif()
  file(READ "${listing_file}" listing)
  string(JSON suite_count LENGTH "${listing}" testsuites)
  set(table "")
  if(suite_count GREATER 0)
    math(EXPR last "${suite_count} - 1")
    foreach(i RANGE ${last})
      string(JSON suite GET "${listing}" testsuites ${i})
      string(JSON name GET "${suite}" name)
      string(JSON file GET "${suite}" testsuite 0 file)
      if(file MATCHES "/src/([^/]+)/[^/]+$")
        set(component "${CMAKE_MATCH_1}")
        # A suite of a typed test is named "Suite/0" in the listing and
        # "Suite" in the test names; one of values keeps "Prefix/Suite".
        string(REGEX REPLACE "/[0-9]+$" "" name "${name}")
        string(APPEND table "set(\"vesk_label_of_${name}\" \"${component}\")\n")
      endif()
    endforeach()
  endif()
  file(WRITE "${vesk_labels_file}" "${table}")
endif()

include("${vesk_labels_file}")
foreach(test IN LISTS vesk_tests)
  string(REGEX REPLACE "\\..*" "" suite "${test}")
  if(DEFINED "vesk_label_of_${suite}")
    set_tests_properties("${test}" PROPERTIES LABELS "${vesk_label_of_${suite}}")
  endif()
endforeach()
