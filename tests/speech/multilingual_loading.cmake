velto_add_test(multilingual_loading_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualModelLoadingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualModelPreparationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/MultilingualVariantDownloadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModelsTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_loading)
