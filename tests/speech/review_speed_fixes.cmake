velto_add_test(review_speed_fixes_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/UnsupportedModelFormatErrorTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/ml/CompiledFolderLifetimeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Sortformer/SortformerFeatureBlocksTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/sys/HandOffQueueTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/sys/SyslogSocketTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/dsp/CopyForHandOffTest.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys platform_dsp test_support fmt::fmt
  LABELS review_speed_fixes)
