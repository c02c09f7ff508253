velto_add_test(sortformer_offline_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Sortformer/SortformerSpeakerStitcherTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Sortformer/OfflineSortformerDiarizerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Sortformer/OfflineSortformerModelsTest.cpp
  LIBS tesselaudio test_support fmt::fmt
  LABELS sortformer_offline)
