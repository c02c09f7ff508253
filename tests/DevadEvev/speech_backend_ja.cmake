# The Japanese speech backend over the speech library's recogniser, with the stand-in set behind
# the loopback hub, alone and under the live and file recognisers.
velto_add_test(speech_backend_ja_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/JapaneseSpeechBackendTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/JapaneseRecognitionTest.cpp
  LIBS devadevev platform_audio_capture test_support
  LABELS speech_backend_ja)
