velto_add_test(seam_repair_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessorSeamGapRepairTest.cpp
  LIBS tesselaudio test_support
  LABELS seam_repair)
