velto_add_test(longform_windows_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessorSeamsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessorWindowDecodingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/text/FoldingTest.cpp
  LIBS tesselaudio test_support
  LABELS longform_windows)
