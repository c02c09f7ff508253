# Memory budgets, stops inside long kernels and tiled products: their own binary beside the other
# cases of the label, several of them allocate hundreds of megabytes.
velto_add_test(ml_limits_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/KernelContextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/ModelLimitsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/PredictionMemoryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/ProductTilingTest.cpp
  LIBS platform_ml platform_sys test_support
  LABELS ml_construction)
