#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and starts it.
# Arguments are passed on: scripts/run.sh photo.bmp opens photo.bmp.
set -euo pipefail

# A picture named relative to where the user stands, not to the repository.
args=()
for a in "$@"; do
  case "$a" in
    -*) args+=("$a") ;;
    *) args+=("$(realpath -m -- "$a")") ;;
  esac
done
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The Release build that scripts/test.sh tests (CMakePresets.json: every
# option set there, so that the order the two scripts run in does not
# matter); only the two programs are built here.
build=build-release
cmake --preset release >/dev/null
cmake --build --preset run -j"$(nproc)" >/dev/null

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "sorvane: no display found (DISPLAY is not set); without a display, filter from the shell with: $build/tools/sorvane-batch INPUT.bmp OUTPUT.bmp --iterations 5" >&2
  exit 1
fi
exec "$build/app/sorvane" "${args[@]}"
