# Precompiled headers for the test binaries and the application's Qt libraries.
#
# GCC takes a precompiled header only into a compilation with the same code-generation flags and the
# same definition of every macro the headers look at; otherwise it warns (-Winvalid-pch) and reads
# the headers as text. So each test header set is precompiled once, by a small target of its own
# built like a test binary (position-independent, GoogleTest's definitions), and every test binary
# reuses it. A sanitizer build is a build folder of its own and precompiles its own.
#
# Only outside headers go in: they are the same in every clone, so the compiler cache serves the
# precompiled header and the compilations that use it in a clone elsewhere. Two stay out: fmt, whose
# headers depend on FMT_SHARED, which only some binaries define, and QtTest, whose headers depend on
# which Qt modules a binary links.

set(VELTO_TEST_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <cmath> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <string> <thread> <vector>)

set(VELTO_QT_CORE_HEADERS
  <QObject> <QString> <QStringList> <QList> <QHash> <QVariant> <QDateTime> <QTimer> <QUuid>
  <QPointer> <QSettings> <QCoreApplication> <QtConcurrent/QtConcurrentRun> <QCoroTask>)

set(VELTO_QT_WIDGETS_HEADERS
  <QWidget> <QApplication> <QLabel> <QPushButton> <QToolButton> <QMenu> <QLineEdit> <QPainter>
  <QHBoxLayout> <QVBoxLayout>)

# The binaries themselves are position-independent executables; Qt asks for -fPIC, which most of
# them get through Qt. Every test binary and both donors compile with -fPIC, so that one
# precompiled header fits them all.
#
# Test code compiles at -O1: most of a test unit's time goes to optimising its own test bodies and
# the GoogleTest code they expand to, and -O2 costs a quarter more there for no test's gain. The code
# under test keeps its libraries' options. The donors take the same level, as GCC asks.
set(VELTO_TEST_OPTIONS -fPIC $<$<NOT:$<CONFIG:Debug>>:-O1>)
set(velto_pch_source ${CMAKE_BINARY_DIR}/velto_pch_empty.cpp)
file(WRITE ${velto_pch_source} "namespace {}\n")

add_library(velto_test_pch OBJECT ${velto_pch_source})
target_link_libraries(velto_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
target_compile_options(velto_test_pch PRIVATE ${VELTO_TEST_OPTIONS})
target_precompile_headers(velto_test_pch PRIVATE ${VELTO_TEST_HEADERS})

add_library(velto_qt_test_pch OBJECT ${velto_pch_source})
# Definitions are what every such binary has (through veltovoice_core) and no more: a macro defined
# here but not in a binary, say QT_WIDGETS_LIB, would make the header unusable there. The widget
# headers come in by their folders alone.
target_link_libraries(velto_qt_test_pch PRIVATE
  GTest::gmock GTest::gtest nlohmann_json::nlohmann_json veltovoice_core)
target_include_directories(velto_qt_test_pch SYSTEM PRIVATE
  $<TARGET_PROPERTY:Qt6::Gui,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:Qt6::Widgets,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(velto_qt_test_pch PRIVATE ${VELTO_TEST_OPTIONS})
target_precompile_headers(velto_qt_test_pch PRIVATE
  ${VELTO_TEST_HEADERS} ${VELTO_QT_CORE_HEADERS} ${VELTO_QT_WIDGETS_HEADERS})

# velto_use_test_pch(<target>): a test binary of the application (under tests/app, where the code
# under test is Qt's) takes the header set with Qt; any other takes the one without, since Qt's
# keywords (emit, slots, signals) must not reach code that never asked for Qt.
#
# GCC 12 reports out-of-bounds copies inside std::string that cannot happen (known false alarms)
# once the string headers come precompiled: in a test binary the warning says nothing, and
# AddressSanitizer watches real out-of-bounds access when the tests run.
function(velto_use_test_pch target)
  target_compile_options(${target} PRIVATE
    ${VELTO_TEST_OPTIONS} -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  if(CMAKE_CURRENT_SOURCE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/tests/app")
    target_precompile_headers(${target} REUSE_FROM velto_qt_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM velto_test_pch)
  endif()
endfunction()
