#!/usr/bin/env bash
# Builds everything and runs every test: the fuzzers for a short time, then ctest (GUI tests on
# one Xvfb server for the whole run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

scripts/fuzz.sh

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/orv-xdg.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 77 120); do [ -e /tmp/.X11-unix/X$n ] || { DISPLAY_NUM=$n; break; }; done
  Xvfb ":$DISPLAY_NUM" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
  export DISPLAY=":$DISPLAY_NUM"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done
fi
cd build
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300
