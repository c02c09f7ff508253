velto_add_test(asr_entry_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/AsrManagerTranscriptionTest.cpp
  LIBS tesselaudio test_support
  LABELS asr_entry)
