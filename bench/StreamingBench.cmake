velto_add_benchmark(bench_streaming
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RnntDecoderBench.cpp ${CMAKE_CURRENT_LIST_DIR}/LogitsArgmaxBench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EouStreamBench.cpp ${CMAKE_CURRENT_LIST_DIR}/NemotronChunkBench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SlidingWindowBench.cpp ${CMAKE_CURRENT_LIST_DIR}/SlidingWindowRevisionBench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UnifiedOfflineBench.cpp ${CMAKE_CURRENT_LIST_DIR}/UnifiedStreamingBench.cpp
  LIBS tesselaudio test_support PkgConfig::OPENBLAS)
