velto_add_test(rescorer_eval_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerEvaluationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerFinalizationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerSpansTest.cpp
  LIBS tesselaudio platform_ml platform_sys platform_text test_support nlohmann_json::nlohmann_json
  LABELS rescorer_eval)
