velto_add_test(multilingual_rescue_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualBlankRescueTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_rescue)

# The rescue settings are read once per process: every case below is a process of its own, started
# with the variable it names.
add_executable(multilingual_rescue_settings_tests
  ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualRescueSettingsTest.cpp)
target_link_libraries(multilingual_rescue_settings_tests PRIVATE tesselaudio test_support
  GTest::gmock GTest::gtest GTest::gtest_main)
target_include_directories(multilingual_rescue_settings_tests PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(multilingual_rescue_settings_tests PROPERTIES
  CROSSCOMPILING_EMULATOR "${VELTO_RUN_ISOLATED};${VELTO_TEST_ROOT}")

# name | what else runs | variable | value; the test knows what each value must yield. Processes
# with rescue off also check the unwrapped pipeline; the gate's process, tracking of gated chunks.
set(multilingual_rescue_settings
  "unset|plain||"
  "switchZero|plain|TESSELAUDIO_DISABLE_BLANK_RESCUE|0"
  "switchFalseUpper|plain|TESSELAUDIO_DISABLE_BLANK_RESCUE|FALSE"
  "switchNoMixed|plain|TESSELAUDIO_DISABLE_BLANK_RESCUE|No"
  "switchOne|off|TESSELAUDIO_DISABLE_BLANK_RESCUE|1"
  "switchYes|off|TESSELAUDIO_DISABLE_BLANK_RESCUE|yes"
  "switchLeadingBlank|off|TESSELAUDIO_DISABLE_BLANK_RESCUE| 0"
  "switchEmpty|off|TESSELAUDIO_DISABLE_BLANK_RESCUE|"
  "thresholdNotANumber|plain|TESSELAUDIO_RESCUE_RMS_THRESHOLD|abc"
  "thresholdZero|off|TESSELAUDIO_RESCUE_RMS_THRESHOLD|0"
  "thresholdNegative|off|TESSELAUDIO_RESCUE_RMS_THRESHOLD|-1"
  "thresholdHundredth|plain|TESSELAUDIO_RESCUE_RMS_THRESHOLD|0.01"
  "thresholdLeadingBlank|plain|TESSELAUDIO_RESCUE_RMS_THRESHOLD| 0.01"
  "thresholdTrailingText|plain|TESSELAUDIO_RESCUE_RMS_THRESHOLD|0.01x"
  "gateOn|gate|TESSELAUDIO_VAD_RMS_THRESHOLD|0.01")
foreach(row IN LISTS multilingual_rescue_settings)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 kind)
  list(GET fields 2 variable)
  list(LENGTH fields count)
  set(value "")
  if(count GREATER 3)
    list(GET fields 3 value)
  endif()
  set(filter "MultilingualRescueSettingsTest.*")
  if(kind STREQUAL "off")
    string(APPEND filter ":MultilingualRescueTest.WithRescueOff*")
  elseif(kind STREQUAL "gate")
    string(APPEND filter ":MultilingualRescueTest.AChunkTheGate*")
  endif()
  set(environment "")
  if(variable)
    set(environment ENVIRONMENT "${variable}=${value}")
  endif()
  gtest_discover_tests(multilingual_rescue_settings_tests
    TEST_PREFIX "${name}."
    TEST_FILTER "${filter}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS multilingual_rescue TIMEOUT 300 ${environment})
endforeach()
