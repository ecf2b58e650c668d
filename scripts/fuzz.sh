#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${ORV_FUZZ_SECONDS:-30}
BUILD_DIR=build-fuzz
cmake -S . -B "$BUILD_DIR" -G Ninja -DORV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
targets=$(cmake --build "$BUILD_DIR" --target help | sed -n 's/^\(fuzz-[A-Za-z0-9_-]*\):.*/\1/p' | sort -u)
[ -n "$targets" ] || { echo "[fuzz] no fuzz targets"; exit 0; }
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target $targets
pids=()
for t in $targets; do
  corpus="$BUILD_DIR/corpus/$t"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/${t#fuzz-}" ] && seeds=("fuzz/seeds/${t#fuzz-}")
  ( "$BUILD_DIR/fuzz/$t" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "$corpus" "${seeds[@]}" \
      >"$BUILD_DIR/$t.log" 2>&1 && echo "[fuzz] $t: clean" ) || { echo "[fuzz] $t: FAILED"; tail -40 "$BUILD_DIR/$t.log"; exit 1; } &
  pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
exit $rc
