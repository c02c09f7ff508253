# The engines of the speech library that callers reach directly, one source per engine.
velto_add_benchmark(engines_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VadBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ParaformerBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FsmnVadBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SenseVoiceBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CanaryBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CuaS1FormsBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CohereBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/TranscribeLiteBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LocalVqeBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Lfm3Bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Lfm3BackboneBench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Lfm3TranscriptionBench.cpp
  LIBS tesselaudio platform_ml test_support nlohmann_json::nlohmann_json PkgConfig::OPENBLAS)
