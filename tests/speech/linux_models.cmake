# Model sets on disk as a Linux user has them: a set placed by hand is never touched, a downloaded
# one is replaced only through staging, model.onnx is the compiled model, and nothing that cannot
# run here is fetched.
velto_add_test(model_sets_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelSetOwnershipTest.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
  LABELS linux_models)
