# A Japanese set the hub lists that does not open here: fetched once, then remembered in the models
# folder, across starts and recordings, until the hub's listing changes.
velto_add_test(unopenable_set_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UnopenableModelSetTest.cpp
  LIBS devadevev platform_audio_capture test_support
  LABELS models_owner)
