# A Japanese speech model set that does not load, the user's or a downloaded one, online, offline
# and with a hub of Core ML bundles only: the notice each road ends in.
velto_add_test(model_load_notices_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelLoadNoticeTest.cpp
  LIBS devadevev platform_audio_capture test_support
  LABELS user_notices)
