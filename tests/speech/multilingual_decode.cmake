velto_add_test(multilingual_decode_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualGreedyDecodeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualTokenTimingTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_decode)
