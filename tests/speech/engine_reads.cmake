velto_add_test(engine_reads_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/ModelOutputReadsTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support
  LABELS engine_reads)
