# vesk_test_target(<target>)
#
# Makes a test program or test helper library cheap to build. Test code is
# most of what a clean build compiles, and nearly all of its cost is parsing
# the same heavy headers and generating code nobody steps through, so:
#  - outside Debug builds (where someone may be debugging a test) tests are
#    built without optimisation or debug information; the product
#    libraries they link keep their own flags;
#  - outside Debug builds the files of one program are compiled together in
#    unity batches large enough to hold the largest program, so gtest, the
#    JSON library and the core headers are parsed once, and the templates the
#    files share instantiated and compiled once: the tui tests cost 45% less
#    as one batch than as two. A batch hides a file that lacks an include its
#    neighbour brings, so the Debug build compiles each test file on its own,
#    as it does product files: `cmake --preset debug` is where a test file's
#    includes are proven;
#  - test programs are linked without the product libraries' debug
#    information (outside Debug builds, again) and with gold where the
#    toolchain has it. Copying that information was nearly all of a test
#    program's link, and the default linker copies it at half gold's speed.
#    vesk itself keeps the default linker, whose layout of the start-up code
#    the start-up tests check.
# A file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
#
# A precompiled header shared by the test targets was tried and left out:
# with unity batches it saved nothing measurable, and it kept ccache from
# caching any test object.
set(VESK_TEST_OPTIMIZE "-O0;-g0" CACHE STRING
    "Optimisation and debug options of test code outside Debug builds")
set(VESK_TEST_UNITY_BATCH 40 CACHE STRING
    "Test files compiled together in one unity batch outside Debug builds (0: no unity build)")

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" VESK_HAVE_GOLD)

# vesk_test_link(<target>): links the test program <target> as above.
function(vesk_test_link target)
  if(VESK_HAVE_GOLD)
    target_link_options(${target} PRIVATE -fuse-ld=gold)
  endif()
  target_link_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>")
endfunction()

function(vesk_test_target target)
  vesk_test_link(${target})
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${VESK_TEST_OPTIMIZE}>")
  if(VESK_TEST_UNITY_BATCH GREATER 0 AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VESK_TEST_UNITY_BATCH})
  endif()
endfunction()
