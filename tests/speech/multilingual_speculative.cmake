velto_add_test(multilingual_speculative_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualSpeculativeDecodeTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_speculative)

# The bias trace switch is read once per process: this binary runs with it on only.
add_executable(multilingual_speculative_trace_tests
  ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualSpeculativeTraceTest.cpp)
target_link_libraries(multilingual_speculative_trace_tests PRIVATE tesselaudio test_support
  GTest::gmock GTest::gtest GTest::gtest_main)
target_include_directories(multilingual_speculative_trace_tests PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(multilingual_speculative_trace_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${VELTO_RUN_ISOLATED};${VELTO_TEST_ROOT}")
gtest_discover_tests(multilingual_speculative_trace_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS multilingual_speculative TIMEOUT 300 ENVIRONMENT "TESSELAUDIO_BIAS_LOG=1")
