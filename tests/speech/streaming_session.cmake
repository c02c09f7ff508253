velto_add_test(streaming_session_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSessionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/StreamingModelVariantTest.cpp
  LIBS tesselaudio test_support
  LABELS streaming_session)
