# What keeps the first window quick to build and paint: date formatters, symbol drawings and
# wrapped line counts kept between uses, each still answering for its own request.
velto_add_test(startup_speed_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Editor/SymbolsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Shell/WrappedTextTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../platform/text/DateFormatTest.cpp
  LIBS veltovoice_ui test_support test_support_app Qt6::Test Qt6::Widgets
  LABELS bench_targets shell_list)
