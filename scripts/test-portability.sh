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

# Each build is a preset of CMakePresets.json (build-clang/, build-aarch64/).
stage_begin "clang -O2: library suites"
cmake --preset clang >/dev/null
cmake --build --preset clang -j"$jobs"
ctest --preset clang -j"$jobs"
stage_end

stage_begin "aarch64 under qemu: library suites"
# (BMP only there: Debian's arm64 OpenImageIO cannot be installed beside the
# native one.)
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j"$jobs"
# Debian's qemu-aarch64 (7.2) hangs here at the first thread or child process
# a program starts, so the emulated run keeps to one thread (the native builds
# try 1, 2 and 3; the output writer then starts no signal watcher) and leaves
# out the tests that fork: the preset's environment and exclusions.
ctest --preset aarch64 -j"$jobs"
stage_end
stage_report
