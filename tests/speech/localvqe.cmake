velto_add_test(localvqe_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Enhancement/LocalVQE/LocalVqeTypesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Enhancement/LocalVQE/LocalVqeStreamTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Enhancement/LocalVQE/LocalVqeStreamConcurrencyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Enhancement/LocalVQE/LocalVqeManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Enhancement/LocalVQE/LocalVqeLoadingTest.cpp
  LIBS tesselaudio platform_audio platform_ml platform_net platform_sys test_support
  LABELS localvqe bench_targets)
