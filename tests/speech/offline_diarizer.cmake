velto_add_test(offline_diarizer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineClusteringTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineDiarizerClusterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineDiarizerPrepareModelsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Diarizer/Offline/Core/OfflineDiarizerProcessTest.cpp
  LIBS tesselaudio test_support nlohmann_json::nlohmann_json
  LABELS offline_diarizer)
