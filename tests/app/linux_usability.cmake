# The application as a Linux user meets it: panels that follow the language model's server and
# its address, the play/pause key with nothing loaded, and the real program under nohup.
velto_add_test(linux_usability_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Processing/LanguageModelAvailabilityTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/HangUpProgramTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/PlayPauseNothingLoadedTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS linux_usability)
target_compile_definitions(linux_usability_tests PRIVATE VELTOVOICE_PROGRAM="$<TARGET_FILE:veltovoice>")
add_dependencies(linux_usability_tests veltovoice)
