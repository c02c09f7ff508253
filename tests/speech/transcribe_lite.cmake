velto_add_test(transcribe_lite_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResultTest.cpp
  LIBS tesselaudio platform_audio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
  LABELS transcribe_lite)
