# A disk that is full or unwritable under the real store: every job or command that saves then
# tells leaves the save's failure in front of the user and keeps its result for a later save, and
# quitting with a conversation that cannot be written asks first.
velto_add_test(save_failures_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/SaveFailuresTest.cpp
  LIBS veltovoice_core test_support test_support_app Qt6::Core
  LABELS save_failures lm_answers)
velto_add_test(save_failures_ui_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shell/UnsavedQuitTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets
  LABELS save_failures)
