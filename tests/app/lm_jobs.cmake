# Language-model jobs (minutes, task re-extraction, extraction after a recording, regrouping) ending
# every way, with the user's edits made while they run: the real model and store in a temporary
# folder, the loopback language model holding answers or failing, and a child process killed
# mid-job.
add_executable(lm_jobs_child ${CMAKE_CURRENT_LIST_DIR}/Model/LanguageModelJobsChild.cpp)
target_link_libraries(lm_jobs_child PRIVATE veltovoice_core test_support test_support_app Qt6::Core)
target_include_directories(lm_jobs_child PRIVATE ${CMAKE_SOURCE_DIR})

velto_add_test(lm_jobs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/LanguageModelJobsTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS lm_jobs)
target_compile_definitions(lm_jobs_tests PRIVATE LM_JOBS_CHILD="$<TARGET_FILE:lm_jobs_child>")
add_dependencies(lm_jobs_tests lm_jobs_child)
