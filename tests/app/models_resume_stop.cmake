# Quitting the application or deleting the conversation during a redo's speaker pass stops the
# pass at its next chunk: the real delegate and model under the offscreen platform, the
# application's diarizer with the band-oracle model over a two-minute recording.
velto_add_test(speaker_pass_quit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Shell/SpeakerPassQuitTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets
  LABELS models_resume)
