# The fuzz targets, built with clang in a build folder of their own below this one (only the readers
# they call are compiled there), and one test per target that replays its seed corpus once under
# AddressSanitizer and UndefinedBehaviorSanitizer. `make fuzz` runs them for longer.
find_program(VELTO_CLANG clang)
find_program(VELTO_CLANGXX clang++)
if(NOT VELTO_CLANG OR NOT VELTO_CLANGXX)
  message(WARNING "clang not found: the fuzz targets and their corpus replay are left out")
  return()
endif()

include(ExternalProject)
set(velto_fuzz_build ${CMAKE_BINARY_DIR}/fuzz-build)
ExternalProject_Add(fuzz_targets
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${velto_fuzz_build}
  PREFIX ${CMAKE_CURRENT_BINARY_DIR}/fuzz_targets
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DVELTO_FUZZ=ON -DCMAKE_C_COMPILER=${VELTO_CLANG} -DCMAKE_CXX_COMPILER=${VELTO_CLANGXX}
  # The folder's own build tool takes CMAKE_BUILD_PARALLEL_LEVEL from the environment (make sets it).
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${velto_fuzz_build} --target fuzzers
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

file(GLOB velto_fuzz_corpora LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/corpus
     ${CMAKE_CURRENT_SOURCE_DIR}/corpus/*)
foreach(target ${velto_fuzz_corpora})
  add_test(NAME fuzz_smoke.${target}
           COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/replay-corpus.sh
                   ${velto_fuzz_build}/fuzz/${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  set_tests_properties(fuzz_smoke.${target} PROPERTIES LABELS fuzz_smoke TIMEOUT 300)
endforeach()

# The network target changes the structure of networks in its own mutator, which replaying alone never
# runs: a short fuzzing run from a fixed seed keeps it at work.
add_test(NAME fuzz_smoke.onnx_model.mutations
         COMMAND ${VELTO_RUN_ISOLATED} ${VELTO_TEST_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/replay-corpus.sh
                 ${velto_fuzz_build}/fuzz/onnx_model ${CMAKE_CURRENT_SOURCE_DIR}/corpus/onnx_model 2000)
set_tests_properties(fuzz_smoke.onnx_model.mutations PROPERTIES LABELS fuzz_smoke TIMEOUT 600)
