velto_add_test(ml_load_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/ModelLoadTest.cpp
  LIBS platform_ml platform_sys test_support onnx_proto protobuf::libprotobuf
  LABELS ml_load
  TIMEOUT 120)

# Replaces the global operator new to trap a write into one block, so it is a binary of its own.
velto_add_test(ml_load_stop_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/LoadStopTest.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/WriteTrap.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/AllocationHooks.cpp
  LIBS platform_ml platform_sys test_support
  LABELS ml_load
  TIMEOUT 120)
