# A download resumed, or a recovery lent the set in place, places the export the hub lists now and
# never a mix of two; only the runtime's refusal of a set's content is remembered, for this version;
# a full disk and a set folder that cannot be replaced each say so, for the recogniser's set and the
# speaker set, the folder before anything is fetched; two loads of one set make one listing and one
# recovery.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Shared/Download/CacheFaults.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(models_resume_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelsResumeTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/DevadEvev/ModelSetPlaceNoticesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/CacheFaults.cpp
  LIBS devadevev platform_audio_capture tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt
       nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
  LABELS models_resume)
