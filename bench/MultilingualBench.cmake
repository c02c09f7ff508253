velto_add_benchmark(bench_multilingual
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultilingualBench.cpp ${CMAKE_CURRENT_LIST_DIR}/MultilingualBiasBench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MultilingualSpeculativeBench.cpp
  LIBS tesselaudio test_support)
