velto_add_test(ml_construction_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/AttributeKindTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/GraphLoadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/KernelSupportTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ml/ModelConstructionTest.cpp
  LIBS platform_ml platform_sys test_support onnx_proto protobuf::libprotobuf
  LABELS ml_construction)
