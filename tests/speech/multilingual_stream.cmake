velto_add_test(multilingual_stream_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualBuffersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualChunkPipelineTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualStreamingTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_stream bench_targets)

# The RMS gate's settings are read once per process: every case below is a process of its own,
# started with the variables it names. Registered here rather than through velto_add_test, which
# would also run them with no variables set.
add_executable(multilingual_stream_gate_tests
  ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualGateSettingsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualRmsGateTest.cpp)
target_link_libraries(multilingual_stream_gate_tests PRIVATE tesselaudio test_support
  GTest::gmock GTest::gtest GTest::gtest_main)
target_include_directories(multilingual_stream_gate_tests PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(multilingual_stream_gate_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${VELTO_RUN_ISOLATED};${VELTO_TEST_ROOT}")

# name | variable | value; the test knows what each value must yield.
set(multilingual_gate_settings
  "unset||"
  "thresholdHundredth|TESSELAUDIO_VAD_RMS_THRESHOLD|0.01"
  "thresholdOne|TESSELAUDIO_VAD_RMS_THRESHOLD|1"
  "thresholdZero|TESSELAUDIO_VAD_RMS_THRESHOLD|0"
  "thresholdNegative|TESSELAUDIO_VAD_RMS_THRESHOLD|-0.5"
  "thresholdNotANumber|TESSELAUDIO_VAD_RMS_THRESHOLD|x"
  "thresholdTrailingText|TESSELAUDIO_VAD_RMS_THRESHOLD|0.01x"
  "thresholdEmpty|TESSELAUDIO_VAD_RMS_THRESHOLD|"
  "hangoverFive|TESSELAUDIO_VAD_HANGOVER_CHUNKS|5"
  "hangoverPlusFive|TESSELAUDIO_VAD_HANGOVER_CHUNKS|+5"
  "hangoverZero|TESSELAUDIO_VAD_HANGOVER_CHUNKS|0"
  "hangoverNegative|TESSELAUDIO_VAD_HANGOVER_CHUNKS|-3"
  "hangoverFraction|TESSELAUDIO_VAD_HANGOVER_CHUNKS|2.5"
  "hangoverLeadingBlank|TESSELAUDIO_VAD_HANGOVER_CHUNKS| 5"
  "hangoverOverflow|TESSELAUDIO_VAD_HANGOVER_CHUNKS|99999999999999999999")
foreach(row IN LISTS multilingual_gate_settings)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 variable)
  list(LENGTH fields count)
  set(value "")
  if(count GREATER 2)
    list(GET fields 2 value)
  endif()
  # One variable per process: gtest_discover_tests passes only the first entry of a list.
  set(environment "")
  if(variable)
    set(environment ENVIRONMENT "${variable}=${value}")
  endif()
  gtest_discover_tests(multilingual_stream_gate_tests
    TEST_PREFIX "${name}."
    TEST_FILTER "MultilingualGateSettingsTest.*"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS multilingual_stream TIMEOUT 300 ${environment})
endforeach()
gtest_discover_tests(multilingual_stream_gate_tests
  TEST_PREFIX "gateOn."
  TEST_FILTER "MultilingualRmsGateTest.*"
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS multilingual_stream TIMEOUT 300 ENVIRONMENT "TESSELAUDIO_VAD_RMS_THRESHOLD=0.01")
