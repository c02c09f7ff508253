velto_add_test(sliding_window_tokens_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowWindowDecodingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyBoostingTest.cpp
  LIBS tesselaudio test_support
  LABELS sliding_window_tokens)
