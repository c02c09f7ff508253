set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/speech/Shared/Download/CacheFaults.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The recogniser's set at a later start: the recovery of a damaged bundle ends on the stop of the
# job or recording that asked for it; a read error is told as itself beside a note of another
# version or listing.
velto_add_test(recogniser_set_recovery_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RecogniserSetRecoveryTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/speech/Shared/Download/CacheFaults.cpp
  LIBS devadevev platform_audio_capture test_support ${CMAKE_DL_LIBS}
  LABELS models_verify)
# Too little memory while the recogniser's set opens is told and remembered as nothing; allocations
# fail through the replaced operator new, so it is a binary of its own.
velto_add_test(recogniser_memory_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RecogniserMemoryTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/speech/Shared/Download/CacheFaults.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/AllocationHooks.cpp
  LIBS devadevev platform_audio_capture platform_ml test_support ${CMAKE_DL_LIBS}
  LABELS models_verify)
