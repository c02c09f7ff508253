velto_add_test(ml_sweep_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/OperatorSchemaTest.cpp
  LIBS platform_ml test_support
  LABELS ml_sweep)

# The committed signature table is what the ONNX operator schemas give for its operators.
add_test(NAME OperatorSchemaTest.TableMatchesTheSchemas
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT}
          /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/write-operator-schemas --check ${CMAKE_SOURCE_DIR}/platform/ml/OperatorSchemaTable.cpp)
set_tests_properties(OperatorSchemaTest.TableMatchesTheSchemas PROPERTIES LABELS ml_sweep TIMEOUT 300)

# The sweep: hostile single-node networks of every operator, generated into the build tree first, and
# the networks in which the fuzzer or the sweep found faults (sweep-found). Beside them, the matrix of
# every operator given an empty tensor of each layout in each input, in shards that run side by side.
set(ONNX_SWEEP_CASES ${CMAKE_BINARY_DIR}/onnx-sweep-cases)
set(ONNX_EMPTY_LAYOUTS ${CMAKE_BINARY_DIR}/onnx-empty-layouts)
set(ONNX_EMPTY_LAYOUT_SHARDS 4)
add_test(NAME OperatorSweepTest.WriteCases
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT}
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ml/write_onnx_sweep_cases.py
          ${CMAKE_SOURCE_DIR}/platform/ml/OperatorSchemaTable.cpp ${ONNX_SWEEP_CASES}
          --empty-layouts ${ONNX_EMPTY_LAYOUTS} --shards ${ONNX_EMPTY_LAYOUT_SHARDS})
set_tests_properties(OperatorSweepTest.WriteCases PROPERTIES LABELS "ml_sweep;ml_gate" FIXTURES_SETUP onnx_sweep_cases TIMEOUT 300)

add_executable(ml_sweep_runner ${CMAKE_CURRENT_LIST_DIR}/ml/OperatorSweepTest.cpp)
target_link_libraries(ml_sweep_runner PRIVATE platform_ml platform_sys onnx_proto protobuf::libprotobuf fmt::fmt GTest::gtest ${CMAKE_DL_LIBS})
target_include_directories(ml_sweep_runner PRIVATE ${CMAKE_SOURCE_DIR})
add_test(NAME OperatorSweepTest.EveryCaseIsRefusedNamingItsNodeOrRuns
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT} $<TARGET_FILE:ml_sweep_runner> ${ONNX_SWEEP_CASES}
          ${CMAKE_CURRENT_LIST_DIR}/ml/sweep-found)
set_tests_properties(OperatorSweepTest.EveryCaseIsRefusedNamingItsNodeOrRuns PROPERTIES
  LABELS "ml_sweep;ml_gate" FIXTURES_REQUIRED onnx_sweep_cases TIMEOUT 600)

math(EXPR last_empty_layout_shard "${ONNX_EMPTY_LAYOUT_SHARDS} - 1")
foreach(shard RANGE ${last_empty_layout_shard})
  add_test(NAME OperatorSweepTest.EmptyLayouts.${shard}
    COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT} $<TARGET_FILE:ml_sweep_runner> ${ONNX_EMPTY_LAYOUTS}/shard-${shard})
  set_tests_properties(OperatorSweepTest.EmptyLayouts.${shard} PROPERTIES
    LABELS "ml_sweep;ml_gate" FIXTURES_REQUIRED onnx_sweep_cases TIMEOUT 600)
endforeach()

# A case that ignores its stop ends the sweep within seconds, naming itself: the runner's stand-in
# case must be ended by the watchdog long before this test's timeout.
add_test(NAME OperatorSweepTest.WatchdogEndsACaseThatIgnoresItsStop
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT} $<TARGET_FILE:ml_sweep_runner> --check-watchdog)
set_tests_properties(OperatorSweepTest.WatchdogEndsACaseThatIgnoresItsStop PROPERTIES
  LABELS "ml_sweep;ml_gate" TIMEOUT 50
  PASS_REGULAR_EXPRESSION "sweep case watchdog/ignores-its-stop still running 10 s after its stop")
