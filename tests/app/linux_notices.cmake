# The notices a new Linux user meets: the first recording without models or network, the platform's
# transport and file errors in Japanese with their detail in the log, minutes and tasks that a
# language-model server's going away leaves as they were, Qt's own texts, the log's place, the
# registry's bare host:port and the update item of a build without a feed; and the application
# delegate driven through the first two as a user would.
velto_add_test(linux_notices_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/FirstRecordingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Model/PlatformErrorTextsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Processing/LanguageModelGoneTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/LinuxNoticesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/NewUserRunTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS linux_notices)
