velto_add_test(unified_streaming_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/StreamingUnifiedAsrManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/UnifiedStreamingWindowerTest.cpp
  LIBS tesselaudio test_support
  LABELS unified_streaming)
