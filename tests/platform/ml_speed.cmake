velto_add_test(ml_speed_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/FastPathTest.cpp
  LIBS platform_ml test_support
  LABELS ml_speed)
