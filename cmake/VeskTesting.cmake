# vesk_test_target(<target>)
#
# Makes a test program or test helper library cheap to build. Test code is
# most of what a clean build compiles, and nearly all of its cost is parsing
# the same heavy headers and generating code nobody steps through, so:
#  - outside Debug builds (where someone may be debugging a test) tests are
#    built without optimisation or debug information; the product
#    libraries they link keep their own flags;
#  - the files of one program are compiled together in unity batches, so
#    gtest, the JSON library and the core headers are parsed once a batch.
# A file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
#
# A precompiled header shared by the test targets was tried and left out:
# with unity batches it saved nothing measurable, and it kept ccache from
# caching any test object.
set(VESK_TEST_OPTIMIZE "-O0;-g0" CACHE STRING
    "Optimisation and debug options of test code outside Debug builds")
set(VESK_TEST_UNITY_BATCH 16 CACHE STRING "Test files compiled together in one unity batch (0: no unity build)")

function(vesk_test_target target)
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:${VESK_TEST_OPTIMIZE}>")
  if(VESK_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VESK_TEST_UNITY_BATCH})
  endif()
endfunction()
