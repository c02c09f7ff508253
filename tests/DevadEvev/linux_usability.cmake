# The Japanese models as a Linux user meets them: the notice when none can be fetched, the public
# hub's Core ML set against a mirror of ONNX exports, and a set placed by hand.
velto_add_test(ja_models_usability_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JapaneseModelDeliveryTest.cpp
  LIBS devadevev platform_audio_capture test_support
  LABELS linux_usability)
