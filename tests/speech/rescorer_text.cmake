velto_add_test(rescorer_text_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../platform/text/CharacterPropertiesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTreeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerCandidatesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorerTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/WordBoundaryTest.cpp
  LIBS tesselaudio platform_ml platform_sys platform_text test_support nlohmann_json::nlohmann_json
  LABELS rescorer_text)
