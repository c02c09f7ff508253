# Outputs whose layouts differ from the contract's by axes of extent 1, and inputs whose axes an
# export leaves open. The engines' sweeps of both run from engine_outputs_tests (engine_outputs.cmake).
velto_add_test(engine_layouts_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Shared/OutputLayoutsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shared/ModelInputShapesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ASR/Canary/CanaryDecoderLengthTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/ml/OpenInputDescriptionTest.cpp
  LIBS tesselaudio platform_ml platform_sys test_support
  LABELS engine_layouts)
