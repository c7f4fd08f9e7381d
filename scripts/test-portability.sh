#!/usr/bin/env bash
# The library built where the main build does not go, each running the
# library's suites, the bit-exact comparison of the fused step with the plain
# stages at every instruction-set target included:
#   - clang on this machine, at -O2 with assertions on (the main build is
#     g++ at -O3 without them);
#   - g++ for aarch64, the tests run under qemu-aarch64 (Release), on one thread.
# Installs what it needs first (scripts/install-deps.sh, scripts/install-cross-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/stages.sh
bash scripts/install-deps.sh
bash scripts/install-cross-deps.sh
jobs=$(nproc)

stage_begin "clang -O2: library suites"
clang=${SORVANE_CLANG_BUILD_DIR:-build-clang}
cmake -S . -B "$clang" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=O2 -DCMAKE_CXX_FLAGS_O2=-O2 \
      -DSORVANE_BUILD_APP=OFF -DSORVANE_BUILD_TOOLS=OFF -DSORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$clang" -j"$jobs"
ctest --test-dir "$clang" --output-on-failure -j"$jobs" --timeout 600
stage_end

stage_begin "aarch64 under qemu: library suites"
cross=${SORVANE_AARCH64_BUILD_DIR:-build-aarch64}
# (BMP only there: Debian's arm64 OpenImageIO cannot be installed beside the
# native one.)
cmake -S . -B "$cross" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
      -DSORVANE_BUILD_APP=OFF -DSORVANE_BUILD_TOOLS=OFF -DSORVANE_PICTURE_FORMATS=OFF -DSORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$cross" -j"$jobs"
# Debian's qemu-aarch64 (7.2) hangs here at the first thread or child process
# a program starts, so the emulated run keeps to one thread (the native builds
# try 1, 2 and 3; the output writer then starts no signal watcher) and leaves
# out the tests that fork.
SORVANE_THREADS=1 SORVANE_TEST_MAX_THREADS=1 \
  ctest --test-dir "$cross" --output-on-failure -j"$jobs" --timeout 900 -E '^BmpFiles\.(FailingWriteKeepsTheEarlierFile|UnwritableFolderGivesStatus1|PictureBeyondTheSizeFieldsIsRefused)$'
stage_end
stage_report
