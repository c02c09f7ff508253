velto_add_test(multilingual_speculative_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualSpeculativeDecodeTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_speculative)
