velto_add_test(ml_quantized_ops_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/ConvolutionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/DropoutTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/IndexingOperatorsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/QuantizedOperatorsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/SignalOperatorsTest.cpp
  LIBS platform_ml test_support
  LABELS ml_quantized_ops)
