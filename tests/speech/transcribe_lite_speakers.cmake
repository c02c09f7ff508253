velto_add_test(transcribe_lite_speakers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/NemotronTranscribeLite/NemotronTranscribeLiteWithSpeakersTest.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt
  LABELS transcribe_lite_speakers)
