# Model sets on disk as a Linux user has them: a set placed by hand is never touched, a downloaded
# one is replaced only through staging, model.onnx is the compiled model, and nothing that cannot
# run here is fetched.
velto_add_test(model_sets_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelSetOwnershipTest.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
  LABELS linux_models)

# One owner of the models folder: a set the user places is never touched, whenever they place it; a
# record is a record; a replacement killed at any step is settled at the next start (the child is
# killed at its renames); downloads land on file systems without RENAME_NOREPLACE, hard links or
# locks; two loads of one set, threads or processes, place one complete set; nothing else in speech/
# or DevadEvev/ writes, removes or renames there.
# The child compiles the interposers too: they stay out of the test binary's batches, which would
# make the file a header for every target of this folder.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_executable(models_owner_child ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelsFolderOwnerChild.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp)
target_link_libraries(models_owner_child PRIVATE tesselaudio ${CMAKE_DL_LIBS})
target_include_directories(models_owner_child PRIVATE ${CMAKE_SOURCE_DIR})

velto_add_test(models_owner_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelsFolderOwnerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelsFolderFileSystemsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/ModelsFolderSourcesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/Download/FileSystemFaults.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support fmt::fmt nlohmann_json::nlohmann_json
       ${CMAKE_DL_LIBS}
  LABELS models_owner)
target_compile_definitions(models_owner_tests PRIVATE MODELS_OWNER_CHILD="$<TARGET_FILE:models_owner_child>"
                                                      VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(models_owner_tests models_owner_child)
