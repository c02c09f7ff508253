# The gate before every kernel: networks of each class of unbounded work and memory, each run in a
# child process of its own with an address-space limit.
velto_add_test(ml_gate_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/RunGateTest.cpp
  LIBS platform_ml platform_sys test_support
  LABELS ml_gate)
