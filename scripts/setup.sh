#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-svg-dev libgl-dev libegl-dev
  libgl1-mesa-dri libglx-mesa0 libegl-mesa0 xvfb xauth fonts-wqy-microhei fonts-dejavu-core fonts-font-awesome libxtst-dev
  libasio-dev libarchive-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libncurses-dev libcurl4-openssl-dev libssl-dev openssl libudev-dev
  libzstd-dev liblzma-dev libbz2-dev zlib1g-dev libgtest-dev libgmock-dev googletest
  zip unzip zstd xz-utils bzip2 python3 tmux iproute2 imagemagick mesa-utils
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

JOBS=${JOBS:-$(nproc)}
# Release without debug info: a RelWithDebInfo tree is ~7 GB, too much for a small CI disk.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
