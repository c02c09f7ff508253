velto_add_test(multilingual_bias_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBiasTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualVocabularyDecodeTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_bias)
