# Recognisers over a vocabulary file shorter than their network's logits row.
velto_add_test(engine_layouts_vocabulary_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Shared/ShortVocabularyTest.cpp
  LIBS tesselaudio platform_audio platform_ml platform_net platform_sys test_support fmt::fmt
  LABELS engine_layouts)
