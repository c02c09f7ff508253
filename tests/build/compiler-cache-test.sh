#!/usr/bin/env bash
# compiler-cache-test.sh SOURCE_ROOT
# Builds platform/sys as a small project of its own in one folder, then in a second folder, with a
# fresh cache; the second build must be served from the cache for every file it compiles, the
# precompiled header and the compilations that use it included.
set -euo pipefail
source_root=$1
command -v ccache >/dev/null || { echo "ccache is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CCACHE_DIR=$work/cache

make_clone() {
  local clone=$1
  mkdir -p "$clone/cmake" "$clone/platform"
  cp "$source_root/cmake/CompilerCache.cmake" "$clone/cmake/"
  cp -r "$source_root/platform/sys" "$clone/platform/"
  cat > "$clone/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(CacheProbe LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
include(cmake/CompilerCache.cmake)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
add_subdirectory(platform/sys)
target_precompile_headers(platform_sys PRIVATE <string> <vector>)
CMAKE
}

build() {
  cmake -S "$1" -B "$1/build" -G Ninja >/dev/null
  cmake --build "$1/build" >/dev/null
}

stat() { ccache --print-stats | awk -v key="$1" '$1 == key { print $2 }'; }

make_clone "$work/first"
make_clone "$work/elsewhere/second"
build "$work/first"
ccache --zero-stats >/dev/null
build "$work/elsewhere/second"

compiled=$(( $(ls "$source_root"/platform/sys/*.cpp | wc -l) + 1 ))
hits=$(( $(stat direct_cache_hit) + $(stat preprocessed_cache_hit) ))
misses=$(stat cache_miss)
echo "second clone: $hits of $compiled files from the cache, $misses compiled"
[ "$hits" -eq "$compiled" ] && [ "$misses" -eq 0 ]
