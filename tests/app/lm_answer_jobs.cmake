# Language-model jobs whose answers leave a part undone or never come: a stretch or topic the model
# declines, a server that restarts in the middle of a run, and failures of two conversations at
# once; the real model and store in a temporary folder with the loopback language model.
velto_add_test(lm_answer_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/LanguageModelAnswerJobsTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets
  LABELS lm_answers)
