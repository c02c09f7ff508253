# A set is placed only when every file holds the bytes its listing names: a re-export under the
# same revision during a download, a resume onto bytes of the old export, a lent file damaged since
# it came; a models folder linked to another disk (the mount table faked) recovers; a load woken
# after its lock was taken over changes nothing of its successor's.
velto_add_test(models_verify_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelsVerifyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/CacheFaults.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
       ${CMAKE_DL_LIBS}
  LABELS models_verify)
