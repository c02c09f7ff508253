velto_add_test(engine_fixes_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioManagerTrimTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CTC/CtcGreedyDecodingNonFiniteTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/PunctuationCommitLayerOrderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessorSeamSettingsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/TDT/TdtDecoderV3TailTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/EOU/RnntDecoderEmptyBatchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualProjectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualRescueConsumptionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Clustering/SpeakerManagerNonFiniteTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Core/DiarizerModelsFolderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/LS-EEND/LSEENDDiarizerEnrollmentFailureTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineDiarizerConfigIterationsTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support nlohmann_json::nlohmann_json
  LABELS engine_fixes)
