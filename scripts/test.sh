#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The desktop
# tests need a display: they run inside a virtual X server started here.
#   scripts/test.sh              the whole suite, desktop tests included, then
#                                the library's suite in the Release build
#   scripts/test.sh --sanitize   also the library's suite built with
#                                AddressSanitizer and UndefinedBehaviorSanitizer
#                                and the standard library's own checks, and the
#                                threaded parts built with ThreadSanitizer
# Both also run the portability builds (scripts/test-portability.sh): the
# library's suites built with clang, and cross-built for aarch64 and run
# under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
jobs=$(nproc)

build=${SORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_BUILD_APP=ON -DSORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build" --output-on-failure -j"$jobs"

# The library's suites again, bit-exact comparisons included, built the way
# scripts/run.sh builds the program: the build users get is a tested build.
release=${SORVANE_RELEASE_BUILD_DIR:-build-release-tests}
cmake -S . -B "$release" -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_APP=OFF -DSORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$release" -j"$jobs"
# (The allocation-failure sweep, hundreds of runs of the tool, is not about
# bits and runs in the other two builds.)
ctest --test-dir "$release" --output-on-failure -j"$jobs" -E AllocationSweep

bash scripts/test-portability.sh

if [ "$sanitize" = 1 ]; then
  asan=${SORVANE_ASAN_BUILD_DIR:-build-asan}
  # With _GLIBCXX_ASSERTIONS too: an index out of a container's bounds aborts.
  cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DSORVANE_SANITIZE=ON -DSORVANE_ASSERTIONS=ON \
        -DSORVANE_BUILD_APP=OFF -DSORVANE_BUILD_TESTS=ON >/dev/null
  cmake --build "$asan" -j"$jobs"
  # Tests that provoke allocation failures need new to fail rather than abort.
  ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$asan" --output-on-failure -j"$jobs"

  # ThreadSanitizer: the output writer and its signal watcher, the batch tool
  # and the desktop program's jobs. Qt and oneTBB are not instrumented: the
  # engine runs on the calling thread here (its workers' hand-overs happen
  # inside oneTBB, where the sanitizer cannot see them), and what is left
  # of Qt is suppressed in tests/tsan.supp, each entry with its reason.
  tsan=${SORVANE_TSAN_BUILD_DIR:-build-tsan}
  cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_TSAN=ON -DSORVANE_BUILD_APP=ON \
        -DSORVANE_BUILD_TESTS=ON >/dev/null
  cmake --build "$tsan" -j"$jobs" --target io_tests batch_tool_tests batch_robustness_tests app_gui_tests
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  SORVANE_THREADS=1 SORVANE_TEST_MAX_THREADS=1 \
    xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$tsan" --output-on-failure -j"$jobs" \
      -R '^(OutputFileTest|BmpFiles|BatchTool|BatchMany|BatchInterrupt|app_gui\.WorkTest)'
fi
