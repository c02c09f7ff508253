# velto_add_test(<target> SOURCES <files...> LIBS <libs...> LABELS <labels...> [WRAPPER <command...>]
#                [FILTER <gtest filter>])
# velto_add_test_cases(<target> FILTER <gtest filter> LABELS <labels...> [TIMEOUT <seconds>])
#
# One GoogleTest binary, its cases registered one by one with CTest. Every case runs through
# run-isolated.sh, which points HOME, the XDG folders and TMPDIR into the build tree, points the
# model hub at a refused loopback port and clears proxies, tokens and language-model settings, so
# that no test can reach the user's folders or the internet. WRAPPER, when given, runs inside that
# isolation and before the binary (for example dbus-run-session for a private session bus). FILTER
# registers only the cases it matches; velto_add_test_cases registers other cases of the same binary
# under other labels, so that one binary can serve two labels without running a case twice.
include(GoogleTest)

# QtTest defines its users' build and source folders (for QFINDTESTDATA, which nothing here uses).
# Absolute paths on the command line would make every compilation that links QtTest miss the
# compiler cache in a clone elsewhere, so they are left out.
get_target_property(velto_qttest_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER velto_qttest_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${velto_qttest_definitions}")

set(VELTO_TEST_ROOT ${CMAKE_BINARY_DIR}/test-root)
set(VELTO_RUN_ISOLATED ${CMAKE_SOURCE_DIR}/cmake/run-isolated.sh)

function(velto_add_test target)
  cmake_parse_arguments(T "" "TIMEOUT;FILTER" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  velto_use_test_pch(${target})
  velto_unity_build(${target} ANY_FOLDER)
  set(emulator ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT} ${T_WRAPPER})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  velto_add_test_cases(${target} FILTER "${T_FILTER}" LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT})
endfunction()

function(velto_add_test_cases target)
  cmake_parse_arguments(T "" "TIMEOUT;FILTER" "LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER "${T_FILTER}")
  endif()
  # A list of labels passes through three list expansions on its way into the discovered tests' file
  # (here, the discovery script's arguments, its set_tests_properties call): each takes one escape.
  string(REPLACE ";" [[\\\\\\\;]] labels "${T_LABELS}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    ${filter}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
endfunction()
