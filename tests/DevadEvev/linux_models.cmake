# The Japanese set placed by hand: model.onnx as each bundle's compiled model, and a set that fails
# to load kept byte for byte with a notice that says it could not be read.
velto_add_test(ja_model_sets_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandPlacedModelsTest.cpp
  LIBS devadevev platform_audio_capture test_support
  LABELS linux_models)
