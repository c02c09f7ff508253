# What a user reads when something fails: the language model's availability by the probe's answer
# in both panels and the notices of refused jobs, and every error a notice can carry in Japanese
# with its detail in the log, through the jobs that show one.
velto_add_test(user_notices_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/ErrorNoticesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Processing/LanguageModelProbeTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS user_notices)
