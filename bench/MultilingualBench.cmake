velto_add_benchmark(bench_multilingual
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultilingualBench.cpp
  LIBS tesselaudio test_support)
