velto_add_test(canary_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Canary/CanaryConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Canary/CanaryManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Canary/CanaryModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Shared/TokenStreamMergeTest.cpp
  LIBS tesselaudio platform_audio platform_ml platform_net platform_sys test_support fmt::fmt
  LABELS canary)
