# Their helpers share names with their neighbours': each compiles on its own.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModelsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResultTest.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(transcribe_lite_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResultTest.cpp
  LIBS tesselaudio platform_audio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
  LABELS transcribe_lite)
