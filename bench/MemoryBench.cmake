# Peak memory of the engines that take recordings of any length, apart from the speed pairs: the
# allocator's settings it fixes would change their timings.
velto_add_benchmark(memory_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LongAudioMemoryBench.cpp
  LIBS tesselaudio platform_ml test_support)
