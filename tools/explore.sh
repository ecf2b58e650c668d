#!/usr/bin/env bash
# Runs the motion explorer (random action sequences against the studio and the simulated drive) for
# as long as asked, in parallel workers, and sums up how many sequences ran clean.
#
#   tools/explore.sh --minutes 30 --workers 6
#   tools/explore.sh --sequences 2000 --workers 4 --seed 5000000
#   tools/explore.sh --minutes 5 --drive-velocity 0     # the drive's 0x60FF is 0 at power-on
#   tools/explore.sh --minutes 5 --open                 # also the sequences of open findings
#   tools/explore.sh --minutes 5 --variant slow-enable  # every sequence on one drive variant (also timed,
#                                                       # io-beside, cyclic-ignores-halt, no-setpoint-ack,
#                                                       # loses-control-frames, mode-only-switched-on, none)
#   tools/explore.sh --minutes 5 --motor default        # every sequence on the drive's default motor (or stiff)
#   tools/explore.sh --minutes 5 --drives 2             # every sequence with a second drive on port A (or 1)
#
# Unless --variant, --motor and --drives say otherwise, a third of the seeds draw a drive variant, a
# third the drive's default motor and half a second drive, each seed its own, so that a seed replays
# as it ran; the replay line names all three.
#
# Each worker takes seeds of its own (seed + worker * 1000000 upwards); a failure prints its seed,
# the sequence, the shrunk sequence and the line that replays it. Logs: $OUT (default
# build/explore-<time>/worker-N.log).
set -euo pipefail
cd "$(dirname "$0")/.."

minutes="" sequences="" workers=3 seed=$(( $(date +%s) % 100000 * 100 )) build=build shrink=120
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --sequences) sequences=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --shrink-seconds) shrink=$2; shift 2 ;;
    --drive-velocity) export ORV_EXPLORE_DRIVE_VELOCITY=$2; shift 2 ;;
    --open) export ORV_EXPLORE_SKIP_OPEN=0; shift ;;
    --variant) export ORV_EXPLORE_VARIANT=$2; shift 2 ;;
    --motor) export ORV_EXPLORE_MOTOR=$2; shift 2 ;;
    --drives) export ORV_EXPLORE_DRIVES=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$minutes" ] && [ -z "$sequences" ]; then minutes=10; fi

bin=$build/apps/orv-studio/orv-studio-core-tests
[ -x "$bin" ] || { echo "build it first: cmake --build $build --target orv-studio-core-tests" >&2; exit 2; }
out=${OUT:-$build/explore-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/orv-xdg.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"

echo "explore: $workers workers, ${minutes:+$minutes min}${sequences:+$sequences sequences}, seeds from $seed, logs in $out"
pids=()
for w in $(seq 0 $((workers - 1))); do
  env_args=(ORV_EXPLORE_SEED=$((seed + w * 1000000)) ORV_EXPLORE_SHRINK_SECONDS=$shrink)
  if [ -n "$sequences" ]; then
    n=$(( sequences / workers + (w < sequences % workers ? 1 : 0) ))
    env_args+=(ORV_EXPLORE_SEQUENCES=$n)
  else
    env_args+=(ORV_EXPLORE_SECONDS=$((minutes * 60)))
  fi
  env "${env_args[@]}" "$bin" --gtest_also_run_disabled_tests --gtest_filter='MotionExplorer.*RandomSequences*' >"$out/worker-$w.log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

clean=0 failed=0 setups=0 skipped=0
for f in "$out"/worker-*.log; do
  line=$(grep -E '^explore: [0-9]+ sequences ran clean' "$f" | tail -1 || true)
  if [ -z "$line" ]; then
    # Cut short: its per-sequence lines still count.
    c=$(grep -cE '^explore: seed [0-9]+ ran clean' "$f" || true) fl=$(grep -cE '^explore: seed [0-9]+ broke' "$f" || true)
    echo "explore: $(basename "$f") ended without its summary: $c clean, $fl failed so far"
    clean=$((clean + c)) failed=$((failed + fl))
    continue
  fi
  re='^explore: ([0-9]+) sequences ran clean, ([0-9]+) failed, ([0-9]+) did not come up, ([0-9]+) skipped'
  [[ $line =~ $re ]] || continue
  clean=$((clean + BASH_REMATCH[1])) failed=$((failed + BASH_REMATCH[2])) setups=$((setups + BASH_REMATCH[3]))
  skipped=$((skipped + BASH_REMATCH[4]))
done
grep -h -A4 -E '^explore: seed [0-9]+ broke' "$out"/worker-*.log || true
echo "explore: $clean sequences ran clean, $failed failed, $setups did not come up, $skipped skipped as open findings"
[ "$failed" -eq 0 ]
