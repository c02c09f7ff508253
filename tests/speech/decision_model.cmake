velto_add_test(decision_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Decision/CuaS1Forms/CuaS1FormsInputTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Decision/CuaS1Forms/CuaS1FormsOutputTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Decision/CuaS1Forms/CuaS1FormsManagerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Decision/CuaS1Forms/CuaS1FormsLoadingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Decision/CuaS1Forms/CuaS1FormsPackageTest.cpp
  LIBS tesselaudio platform_ml platform_net platform_sys test_support
  LABELS decision_model)
