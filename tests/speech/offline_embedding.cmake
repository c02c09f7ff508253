# Its helpers share names with its neighbours': it compiles on its own.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Extraction/OfflineEmbeddingStreamTest.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(offline_embedding_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineDiarizerManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Extraction/OfflineEmbeddingExtractorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Extraction/OfflineEmbeddingStreamTest.cpp
  LIBS tesselaudio test_support
  LABELS offline_embedding)
