velto_add_test(engine_outputs_review_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/PunctuationCommitLayerDeliveryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessorSeamRealignmentTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualFailedChunkTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineClusteringReadBackTest.cpp
  LIBS tesselaudio test_support nlohmann_json::nlohmann_json
  LABELS engine_outputs)
