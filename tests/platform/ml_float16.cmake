# The two paths of the half-float plane conversion that the Transcribe Lite recogniser relies on.
velto_add_test(ml_float16_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ml/Float16PathsTest.cpp
  LIBS platform_ml
  LABELS transcribe_lite)
