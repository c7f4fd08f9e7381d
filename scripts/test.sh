#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, stage by
# stage, and prints each stage's time at the end:
#   1. the whole suite in the Release build that scripts/run.sh makes (the
#      build users get is a tested build), desktop tests inside a virtual X
#      server started here, and every benchmark built and run once on a small
#      picture;
#   2. the Python module of that build against its batch tool (pytest, with
#      Debian's interpreter and numpy);
#   3. the library's suites built with clang at -O2 (another compiler and
#      another optimisation level);
#   4. the library's suites cross-built for aarch64 and run under qemu
#      (scripts/test-portability.sh runs 3 and 4).
#   scripts/test.sh --sanitize   also the library's suites and the batch tool
#                                with AddressSanitizer, UndefinedBehaviorSanitizer
#                                and the standard library's own checks, and the
#                                threaded parts with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

source scripts/stages.sh
stage_begin "install packages"
bash scripts/install-deps.sh
bash scripts/install-cross-deps.sh
stage_end
jobs=$(nproc)

# Every build is a preset of CMakePresets.json, which sets every option the
# build depends on: whatever ran before in this checkout (scripts/run.sh,
# pip install .), each build comes out the same.
stage_begin "Release: whole suite, desktop under Xvfb, benchmarks once"
release=build-release
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset release -j"$jobs"
stage_end

stage_begin "Python module: pytest"
SORVANE_BUILD_DIR="$release" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
stage_end

bash scripts/test-portability.sh

if [ "$sanitize" = 1 ]; then
  stage_begin "AddressSanitizer and UBSan: library and batch tool"
  # With _GLIBCXX_ASSERTIONS too: an index out of a container's bounds aborts.
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  # Tests that provoke allocation failures need new to fail rather than
  # abort: allocator_may_return_null in the preset's ASAN_OPTIONS.
  ctest --preset asan -j"$jobs"
  stage_end

  # ThreadSanitizer: the output writer and its signal watcher, the batch tool
  # and the desktop program's jobs. Qt and oneTBB are not instrumented: the
  # engine runs on the calling thread here (its workers' hand-overs happen
  # inside oneTBB, where the sanitizer cannot see them), and what is left
  # of Qt is suppressed in tests/tsan.supp, each entry with its reason.
  stage_begin "ThreadSanitizer: output writer, batch tool, desktop jobs"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j"$jobs"
  # The suppressions are read by every process under test, the tool run as
  # nobody among them: a copy outside the checkout, which may be private.
  tsan_supp=$(mktemp /tmp/sorvane-tsan-XXXXXX.supp)
  cp tests/tsan.supp "$tsan_supp"
  chmod 644 "$tsan_supp"
  # The preset picks the tests and keeps them to one filter thread.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$tsan_supp" \
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --preset tsan -j"$jobs"
  rm -f "$tsan_supp"
  stage_end
fi

stage_report
