# Updates that fail as they can on a user's machine: a full disk while downloading or unpacking
# (a small tmpfs of the test's own) says so and keeps what a retry needs, every failure notice is
# Japanese with its detail in the log, and installing over a conversation that could not be saved
# asks first.
velto_add_test(update_faults_app_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Updates/UpdateFaultsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/UpdateRelaunchTest.cpp
  LIBS veltovoice_ui platform_update test_support test_support_app Qt6::Widgets Qt6::Test
  LABELS update_faults)
target_compile_options(update_faults_app_tests PRIVATE -Wno-missing-field-initializers)
