velto_add_test(engine_outputs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Cohere/CohereOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/LFM3Audio/LFM3AudioOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/OfflineRecognisersOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/AsrManagerOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/StreamingOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Unified/UnifiedOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/DiarizerOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/OfflineDiarizerOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VAD/SmallEnginesOutputPerturbationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../support/OutputPerturbationTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support
  LABELS engine_outputs
  FILTER "-*.ReadsHold*:*.LoopingNetworkStops*:*.LayoutsOfARealExport*")
# The sweeps of layouts and values a read must refuse or read as the contract's, and the stops of
# the engines that take them last.
velto_add_test_cases(engine_outputs_tests FILTER "*.ReadsHold*:*.LoopingNetworkStops*" LABELS engine_reads)
# The layouts of a real export each engine reads or refuses, and its inputs opened.
velto_add_test_cases(engine_outputs_tests FILTER "*.LayoutsOfARealExport*" LABELS engine_layouts)
