velto_add_test(lfm3_front_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioArraysTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioLogMelTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioPackConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioTokenizerTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support nlohmann_json::nlohmann_json
  LABELS lfm3_front)
