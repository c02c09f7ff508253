# Language-model jobs on the roads where a request fails after others were answered, where the
# server's models list answers while its chat requests fail, and where the user types, deletes or
# removes the whole conversation while a job runs: the real model and store in a temporary folder,
# the loopback language model failing each way, the panels under the offscreen platform.
velto_add_test(lm_roads_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/LanguageModelRoadsTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets nlohmann_json::nlohmann_json
  LABELS lm_roads)
