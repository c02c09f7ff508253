velto_add_test(ml_speed_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/FastPathTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/FusionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/VectorMathTest.cpp
  LIBS platform_ml test_support
  LABELS ml_speed bench_targets)

# Replaces the global operator new to count allocations, so it is a binary of its own.
velto_add_test(ml_allocation_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/PredictionAllocationTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/AllocationCounter.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/AllocationHooks.cpp
  LIBS platform_ml test_support
  LABELS ml_speed bench_targets)
