# A pass of the application's speaker diarizer over ranges of a recording ends on its caller's
# stop: before the model loads, or between two chunks of the band-oracle model.
velto_add_test(speaker_pass_stop_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeakerPassStopTest.cpp
  LIBS devadevev platform_audio test_support
  LABELS models_resume)
