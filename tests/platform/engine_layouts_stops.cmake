# Nodes that loop long over a large output or a long sort, stopped at points across their run: the
# processor time each spends after its stop.
velto_add_test(engine_layouts_stop_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/LongLoopStopTest.cpp
  LIBS platform_ml platform_sys test_support
  LABELS engine_layouts
  TIMEOUT 300)
