# Its helpers share names with its neighbours': it compiles on its own.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelHubSubdirectoryTest.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
velto_add_test(hub_extras_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../platform/sys/TaskGroupTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/AssetDownloaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelHubServicesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelHubSubdirectoryTest.cpp
  LIBS tesselaudio platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
  LABELS hub_extras)
