velto_add_test(sliding_window_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/SlidingWindowModelLoadingTest.cpp
  LIBS tesselaudio test_support
  LABELS sliding_window)
