#!/usr/bin/env bash
# Installs what the aarch64 cross-build and its emulated test run need: the
# cross compiler, qemu's user-mode emulator and the arm64 packages of the
# library's dependencies (Debian multiarch). Idempotent, and silent when
# everything is already there.
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu qemu-user
  libhwy-dev:arm64 libtbb-dev:arm64 libgtest-dev:arm64
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "install-cross-deps: need root (or sudo) to install: ${packages[*]}" >&2
    exit 1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing Debian packages: ${missing[*]}" >&2
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 -q)
"${sudo[@]}" apt-get "${apt_opts[@]}" update >/dev/null
"${sudo[@]}" apt-get "${apt_opts[@]}" install -y "${missing[@]}" >/dev/null
