# Their helpers share names with their neighbours': each compiles on its own.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Reconstruction/OfflineReconstructionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Reconstruction/ZeroVoteReembedderTest.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(offline_reconstruction_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Extraction/OfflineSpanEmbeddingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Reconstruction/OfflineReconstructionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Reconstruction/ZeroVoteReembedderTest.cpp
  LIBS tesselaudio test_support
  LABELS offline_reconstruction)
