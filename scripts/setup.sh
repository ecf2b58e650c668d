#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-svg-dev libgl-dev libegl-dev
  libgl1-mesa-dri libglx-mesa0 libegl-mesa0 xvfb xauth fonts-wqy-microhei fonts-dejavu-core fonts-font-awesome fonts-noto-color-emoji libxtst-dev
  libasio-dev libarchive-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libncurses-dev libcurl4-openssl-dev libssl-dev openssl libudev-dev
  libzstd-dev liblzma-dev libbz2-dev zlib1g-dev libgtest-dev libgmock-dev googletest
  zip unzip zstd xz-utils bzip2 python3 tmux iproute2 imagemagick mesa-utils can-utils help2man
  clang-16 libclang-rt-16-dev
)
# npm ships inside some Node.js packages (NodeSource's nodejs conflicts with Debian's npm):
# ask Debian for it only where no npm is on the PATH.
command -v npm >/dev/null || PACKAGES+=(npm)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Icon fonts: fetched as packages with npm into a cache under the build tree, each file checked
# against its pinned SHA-256, then installed where the studio loads them from. Without them (no
# registry, a changed file) the studio shows Debian's Font Awesome 4.7 and drawn stand-ins.
FONT_DIR=/usr/local/share/orv-studio/fonts
FONT_CACHE="$BUILD_DIR/icon-fonts"
ICON_FONTS=(
  # package@version                     file in the package             SHA-256 of that file
  "@fortawesome/fontawesome-free@6.5.1  webfonts/fa-solid-900.ttf       fbbf06d7437aa30f3cd44c968380193545a8fc3eadfb7ad897bbb101eefec5a2"
  "@vscode/codicons@0.0.36              dist/codicon.ttf                360527575395ad70f940eff1e43eb7c2ec64f4e69f89dc5861b73420d2a578f0"
  "bootstrap-icons@1.11.3               font/fonts/bootstrap-icons.woff bb1de989b83970f6f4e54de1cd974c5cba55b73582da5e1b225a6d0edf029483"
)
install_icon_fonts() {
  local entry spec file sum name tgz tmp failed=()
  mkdir -p "$FONT_CACHE"
  for entry in "${ICON_FONTS[@]}"; do
    read -r spec file sum <<<"$entry"
    name=$(basename "$file")
    if [ -f "$FONT_DIR/$name" ] && echo "$sum  $FONT_DIR/$name" | sha256sum -c --status; then continue; fi
    # npm pack names the archive after the package: @scope/name@1.2 -> scope-name-1.2.tgz
    tgz="$FONT_CACHE/$(echo "${spec#@}" | sed 's|/|-|; s|@|-|').tgz"
    if [ ! -f "$tgz" ]; then
      command -v npm >/dev/null && timeout 180 npm pack "$spec" --pack-destination "$FONT_CACHE" \
        --cache "$FONT_CACHE/npm-cache" --fetch-retries=1 --fetch-timeout=30000 >/dev/null 2>&1 || true
    fi
    tmp=$(mktemp -d)
    if [ -f "$tgz" ] && tar -xzf "$tgz" -C "$tmp" "package/$file" 2>/dev/null &&
       echo "$sum  $tmp/package/$file" | sha256sum -c --status; then
      $SUDO install -D -m 644 "$tmp/package/$file" "$FONT_DIR/$name"
    else
      rm -f "$tgz"  # a partial or changed download is fetched again next time
      failed+=("$spec")
    fi
    rm -rf "$tmp"
  done
  if ((${#failed[@]})); then
    echo "[setup] icon fonts not installed (${failed[*]}): the studio draws stand-in symbols"
  fi
}
install_icon_fonts

JOBS=${JOBS:-$(nproc)}
# Release without debug info: a RelWithDebInfo tree is ~7 GB, too much for a small CI disk.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
