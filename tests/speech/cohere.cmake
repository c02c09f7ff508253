velto_add_test(cohere_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Cohere/CohereAsrConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Cohere/CohereMelSpectrogramTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Cohere/CoherePipelineLoadingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Cohere/CoherePipelineTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support fmt::fmt
  LABELS cohere)
