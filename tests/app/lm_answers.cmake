# Language-model answers of which nothing can be read, in every shape a server that does not hold
# the model to its schema sends, and a chat request that names a model the server lacks: the
# helpers against the loopback language model, and the jobs on the real model and store in a
# temporary folder.
velto_add_test(lm_answers_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/LanguageModelAnswersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Processing/AnswerShapesTest.cpp
  LIBS veltovoice_ui test_support test_support_app QCoro6::Core Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS lm_answers)
