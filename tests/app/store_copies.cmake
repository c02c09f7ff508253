# Second files of one conversation that sync tools and file managers leave in the sessions folder.
velto_add_test(store_copies_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Model/SessionStoreCopiesTest.cpp
  LIBS veltovoice_core test_support test_support_app fmt::fmt
  LABELS store_copies)
