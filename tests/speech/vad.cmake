# Their helpers share names with their neighbours': each compiles on its own.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/VAD/VadSpeechSegmentationTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VAD/VadStreamingTest.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(vad_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/VAD/VadTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VAD/VadManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VAD/VadManagerLoadingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VAD/VadSpeechSegmentationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VAD/VadStreamingTest.cpp
  LIBS tesselaudio platform_audio platform_ml platform_net platform_sys test_support fmt::fmt
  LABELS vad)
