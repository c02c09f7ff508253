# What the speed targets rest on: the writer's hand-off at the tap's pace and its split fence, the
# detector's states allocated together, and the targets table with the script that checks it.
velto_add_test(bench_targets_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/platform/sys/AsymmetricFenceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform/sys/HandOffPaceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DevadEvev/RecordingWriterHandOffTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech/VAD/VadStateBlockTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech/Diarizer/HungarianAssignmentLargeMatrixTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech/Diarizer/Nemotron3/Nemotron3StateUpdaterCompressionTest.cpp
  LIBS devadevev tesselaudio platform_audio platform_ml platform_sys test_support fmt::fmt
  LABELS bench_targets)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME BenchTargetsScript
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/scripts/bench_targets_test.py)
# Every row of bench/targets.tsv parses and names benchmarks the built executables list.
add_test(NAME BenchTargetsTable.EveryNamedBenchmarkExists
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/bench-targets --check --build-dir ${CMAKE_BINARY_DIR})
set_tests_properties(BenchTargetsScript BenchTargetsTable.EveryNamedBenchmarkExists
  PROPERTIES LABELS bench_targets TIMEOUT 300)
