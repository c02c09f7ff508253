velto_add_test(ml_load_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/ModelLoadTest.cpp
  LIBS platform_ml platform_sys test_support onnx_proto protobuf::libprotobuf
  LABELS ml_load
  TIMEOUT 120)
