# Language-model jobs whose answers leave a part undone or never come: a stretch or topic the model
# declines, a task's time read within its stretch, a server that refuses a request or restarts in
# the middle of a run, and failures of two conversations at once; the real model and store in a
# temporary folder with the loopback language model.
velto_add_test(lm_answer_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/LanguageModelAnswerJobsTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS lm_answers)
