# The speaker diarizer's models as a Linux user meets them: a set the hub offers only as Core ML
# bundles is never fetched, and a recording goes on without speakers at once.
velto_add_test(speaker_model_sets_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Model/SpeakerModelsTest.cpp
  LIBS veltovoice_core test_support_app Qt6::Test
  LABELS linux_models)
