# Its helpers share names with its neighbours': it compiles on its own.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerTest.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(multilingual_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManagerTest.cpp
  LIBS tesselaudio test_support
  LABELS multilingual_core)
