velto_add_test(multilingual_bias_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBiasTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualVocabularyDecodeTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_bias)

# The bias trace switch is read once per process: every value below runs in a process of its own.
# Registered here rather than through velto_add_test, which would also run it with no variable set.
add_executable(multilingual_bias_trace_tests
  ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualBiasTraceTest.cpp)
target_link_libraries(multilingual_bias_trace_tests PRIVATE tesselaudio test_support
  GTest::gmock GTest::gtest GTest::gtest_main)
target_include_directories(multilingual_bias_trace_tests PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(multilingual_bias_trace_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${VELTO_RUN_ISOLATED};${VELTO_TEST_ROOT}")

# name | value (no value: the variable is unset)
set(multilingual_bias_trace_values
  "unset"
  "empty|"
  "zero|0"
  "falseLower|false"
  "falseUpper|FALSE"
  "one|1"
  "trueLower|true"
  "no|no")
foreach(row IN LISTS multilingual_bias_trace_values)
  string(FIND "${row}" "|" bar)
  set(environment "")
  if(bar GREATER -1)
    string(SUBSTRING "${row}" 0 ${bar} name)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${row}" ${start} -1 value)
    set(environment ENVIRONMENT "TESSELAUDIO_BIAS_LOG=${value}")
  else()
    set(name "${row}")
  endif()
  gtest_discover_tests(multilingual_bias_trace_tests
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS multilingual_bias TIMEOUT 300 ${environment})
endforeach()
