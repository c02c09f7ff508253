# The gate before every kernel: networks of each class of unbounded work and memory, each run in a
# child process of its own with an address-space limit.
velto_add_test(ml_gate_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/RunGateTest.cpp
  LIBS platform_ml platform_sys test_support
  LABELS ml_gate)

# Every allocation in the kernels' sources goes through the memory budget or stands on the allow
# list with its reason; the checker first shows that it finds each kind of allocation.
add_test(NAME KernelAllocationsTest.CheckerFindsEachKindOfAllocation
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT}
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ml/check_kernel_allocations.py --self-test)
add_test(NAME KernelAllocationsTest.EveryAllocationIsBudgetedOrAllowedWithItsReason
  COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT}
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ml/check_kernel_allocations.py ${CMAKE_SOURCE_DIR}
          ${CMAKE_CURRENT_LIST_DIR}/ml/kernel_allocations_allowed.txt)
set_tests_properties(KernelAllocationsTest.CheckerFindsEachKindOfAllocation KernelAllocationsTest.EveryAllocationIsBudgetedOrAllowedWithItsReason
  PROPERTIES LABELS ml_gate TIMEOUT 120)
