#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent, and
# silent when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libopenimageio-dev libexiv2-dev libwebp-dev libgif-dev libtiff-dev libopenexr-dev libopenjp2-7-dev
  libhwy-dev libtbb-dev clang clang-format
  qt6-base-dev libqt6opengl6-dev libgl-dev libgl1-mesa-dri liblcms2-dev libxcb1-dev libzstd-dev
  xvfb xauth
  libimage-exiftool-perl
  pybind11-dev python3-dev python3-numpy python3-pytest python3-setuptools python3-pip python3-wheel
  python3-venv
  mypy python3-dask python3-distributed python3-skimage
)
# With --bench, the decoders bench/reader_compare.py measures the module's own
# readers against (the programs never use them).
if [ "${1:-}" = --bench ]; then
  packages+=(imagemagick libvips-tools)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing Debian packages: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 -q)
"${sudo[@]}" apt-get "${apt_opts[@]}" update >/dev/null
"${sudo[@]}" apt-get "${apt_opts[@]}" install -y "${missing[@]}" >/dev/null
