velto_add_test(ml_hardening_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ml/ModelHardeningTest.cpp
  LIBS platform_ml platform_sys test_support
  LABELS ml_hardening)

# Only an AddressSanitizer build can see the pool's poisoning.
if(VELTO_SANITIZE)
  velto_add_test(ml_pool_poisoning_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/ml/MemoryPoolPoisoningTest.cpp
    LIBS platform_ml test_support
    LABELS ml_hardening)
endif()
