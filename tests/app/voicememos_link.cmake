# Linking conversations to their Voice Memos recordings: the model's links and start-up pass over a
# Voice Memos folder in a temporary home, with the copy and its checks, and "録音を探す" as the
# header and the list offer it.
velto_add_test(voicememos_link_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/LinkTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/LinkOfferTest.cpp
  LIBS veltovoice_ui platform_audio platform_audio_playback test_support test_support_app Qt6::Test Qt6::Widgets
  LABELS voicememos_link)
