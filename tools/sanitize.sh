#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, the programs the tests
# start included: configures a sanitizer build folder if there is none, builds everything and runs
# ctest there through scripts/sanitizers/ctest.sh (leak detection, the repository's suppressions,
# every report kept in a file; any report fails the run). GUI tests get an Xvfb of their own.
#   tools/sanitize.sh                      # build-asan beside the sources, 3 jobs
#   tools/sanitize.sh -R Scratch           # further arguments go to ctest
#   ORV_SANITIZE_BUILD=/tmp/asan ORV_TEST_JOBS=6 ORV_XVFB_DISPLAY=152 tools/sanitize.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_SANITIZE_BUILD:-$src/build-asan}
jobs=${ORV_JOBS:-3}            # compile jobs
test_jobs=${ORV_TEST_JOBS:-$jobs}
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_SANITIZE=address,undefined "${launcher[@]}"
fi
cmake --build "$build" -j "$jobs"

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/orv-xdg.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
num=${ORV_XVFB_DISPLAY:-}
if [ -z "$num" ]; then
  for n in $(seq 121 160); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { num=$n; break; }; done
fi
[ -n "$num" ] || { echo "sanitize.sh: no free X display between :121 and :160" >&2; exit 1; }
Xvfb ":$num" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=":$num"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$num" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$num" ] || { echo "sanitize.sh: Xvfb did not start on :$num" >&2; exit 1; }
"$src/scripts/sanitizers/ctest.sh" "$build" -j "$test_jobs" --output-on-failure "$@"
