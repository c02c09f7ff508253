velto_add_test(unified_offline_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/UnifiedAsrManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/UnifiedConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/UnifiedMelExtractorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/UnifiedRnntDecoderTest.cpp
  LIBS tesselaudio test_support
  LABELS unified_offline)
