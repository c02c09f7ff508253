# What the speed targets rest on: the writer's hand-off at the tap's pace, the detector's states
# allocated together, and the targets table with the script that checks it.
velto_add_test(bench_targets_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/platform/sys/HandOffPaceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DevadEvev/RecordingWriterHandOffTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech/VAD/VadStateBlockTest.cpp
  LIBS devadevev tesselaudio platform_audio platform_ml platform_sys test_support fmt::fmt
  LABELS bench_targets)
