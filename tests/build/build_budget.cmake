# The compiler cache serves a second clone in another folder: a copy of one library is built in two
# folders with the project's own launcher settings, against a cache of the test's own. Runs alone:
# it compiles, and timing of its neighbours would suffer.
add_test(NAME BuildBudget.CompilerCacheServesACloneInAnotherFolder
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT}
          bash ${CMAKE_CURRENT_LIST_DIR}/compiler-cache-test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(BuildBudget.CompilerCacheServesACloneInAnotherFolder PROPERTIES
  LABELS build_budget RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 600)
