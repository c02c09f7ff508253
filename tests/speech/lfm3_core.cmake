velto_add_test(lfm3_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioCoreMLBackboneTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioCoreMLEncoderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioEncoderPlannerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioPrefillTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioRowsTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support
  LABELS lfm3_core)
