#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The desktop
# tests need a display: they run inside a virtual X server started here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${SORVANE_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
