# Waits for a model set's lock that end: a ".held" file of a crashed holder on a file system
# without locks is taken over once its lease ran out, whatever host wrote it, and a renewed one
# never is (with a clock the test moves); every call that takes a set's lock ends on its caller's
# stop.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(models_resume_stop_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/SetLockLeaseTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
       ${CMAKE_DL_LIBS}
  LABELS models_resume)
