# A recording that meets a disk refusing its writes, and a capture stream that dies under it: the
# writer holds and drops, the model tells the user, the recogniser opens its input again.
velto_add_test(recording_faults_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RecordingWriterFaultsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LiveTranscriberReconnectTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../app/Model/RecordingFaultsTest.cpp
  LIBS devadevev veltovoice_core platform_audio platform_audio_capture platform_speech test_support
       test_support_app PkgConfig::FFMPEG fmt::fmt Qt6::Core
  LABELS recording_faults)

# The capture device under a real sound server that goes away and comes back. A binary of its own:
# the server's address is the process's, and Qt connects once per process.
velto_add_test(sound_server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../platform/audio/SoundServerRestartTest.cpp
  LIBS platform_audio platform_audio_capture test_support Qt6::Core
  LABELS recording_faults)
