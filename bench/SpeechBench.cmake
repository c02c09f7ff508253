velto_add_benchmark(bench_speech
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeechBench.cpp
  LIBS devadevev test_support)
