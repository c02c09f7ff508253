velto_add_test(vocab_boost_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSessionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerEntryPointsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerTermCentricTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerWordCentricTest.cpp
  LIBS tesselaudio platform_ml platform_sys platform_text test_support nlohmann_json::nlohmann_json
  LABELS vocab_boost)
