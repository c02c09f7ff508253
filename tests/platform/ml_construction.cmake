velto_add_test(ml_construction_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/AttributeKindTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/KernelSupportTest.cpp
  LIBS platform_ml platform_sys test_support
  LABELS ml_construction)
