velto_add_test(update_engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update/AppcastTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update/ArchiveTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update/InstallationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update/UpdaterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update/UpdateVersionTest.cpp
  LIBS platform_update test_support Qt6::Core
  LABELS update_engine)
# An update writes and removes only the release's files, whatever else shares the folder, and a
# kill at any step leaves a program that starts, which the next start makes one release again.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/speech/Shared/Download/FileSystemFaults.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(update_faults_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/update/InstallationFaultsTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/speech/Shared/Download/FileSystemFaults.cpp
  LIBS platform_update test_support ${CMAKE_DL_LIBS}
  LABELS update_faults)
target_compile_definitions(update_faults_tests PRIVATE VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
