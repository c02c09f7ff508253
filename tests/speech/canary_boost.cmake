velto_add_test(canary_boost_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Canary/CanaryKeywordBoosterTest.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys platform_text test_support fmt::fmt nlohmann_json::nlohmann_json
  LABELS canary_boost)
