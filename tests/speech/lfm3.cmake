velto_add_test(lfm3_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioModelsTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support nlohmann_json::nlohmann_json
  LABELS lfm3)
