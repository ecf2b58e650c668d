#!/usr/bin/env bash
# Builds everything and runs every test: the fuzzers for a short time, then ctest (GUI tests on
# an Xvfb server of their own for the whole run, never the desktop's: they press keys and move the
# pointer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

scripts/fuzz.sh

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/orv-xdg.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
DISPLAY_NUM=
for n in $(seq 77 120); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY_NUM=$n; break; }; done
[ -n "$DISPLAY_NUM" ] || { echo "test.sh: no free X display between :77 and :120" >&2; exit 1; }
Xvfb ":$DISPLAY_NUM" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] || { echo "test.sh: Xvfb did not start on :$DISPLAY_NUM" >&2; exit 1; }
cd build
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300
