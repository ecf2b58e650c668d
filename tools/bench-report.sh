#!/usr/bin/env bash
# Runs every bench under bench/ in its short mode and rewrites docs/performance.md with what each
# printed, beside the command, the tree's revision, the machine and the load it ran at: the figures
# are never older than the code that made them. The GUI benches get an Xvfb server of their own.
#
#   tools/bench-report.sh [build-dir]        (default build; the benches must be built:
#                                             ninja -C build $(ninja -C build -t targets | grep -o '^bench-[a-z_]*'))
#   ORV_BENCH_ONLY="idle sim_cost" tools/bench-report.sh   only those, the other sections kept as they were
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=docs/performance.md

# bench name, its arguments (the short mode), whether it needs an X server
BENCHES=(
  "app_log|200000|"
  "block_canvas|60|x"
  "codec||"
  "eds||"
  "gateway_link||"
  "graph_engine|4|"
  "idle|4|x"
  "plot_render|2|x"
  "sim_cost|5 10|"
  "tpdo_log|5|"
  "update_manifest||"
  "upgrade||"
)

for b in "${BENCHES[@]}"; do
  name=${b%%|*}
  [ -x "$BUILD/bench/bench-$name" ] || { echo "bench-report: $BUILD/bench/bench-$name is not built" >&2; exit 1; }
done

xvfb_pid=
number_file=$(mktemp)
work=$(mktemp -d)
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work" "$number_file"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do [ -s "$number_file" ] && break; sleep 0.05; done
[ -s "$number_file" ] || { echo "bench-report: Xvfb did not start" >&2; exit 1; }
display=":$(head -n 1 "$number_file")"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$work/xdg}
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

revision=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- . ':!docs/performance.md' 2>/dev/null || revision="$revision with uncommitted changes"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
gl=$(DISPLAY=$display glxinfo -B 2>/dev/null | sed -n 's/^OpenGL renderer string: //p' || true)
machine="$(nproc) processors ($cpu), $mem, Linux $(uname -r)${gl:+, GL: $gl under Xvfb}"

# The leading comment of a bench's source: what it measures and its goals.
about() { sed -n '1,/^[^/]/{/^\/\//{s|^// \{0,1\}||;p}}' "bench/$1.cpp"; }

for b in "${BENCHES[@]}"; do
  IFS='|' read -r name args x <<<"$b"
  [ -n "${ORV_BENCH_ONLY:-}" ] && ! grep -qw "$name" <<<"$ORV_BENCH_ONLY" && continue
  cmd="$BUILD/bench/bench-$name${args:+ $args}"
  echo "[bench-report] $cmd"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$(date +%s)
  rc=0
  # shellcheck disable=SC2086
  if [ -n "$x" ]; then
    DISPLAY=$display QT_QPA_PLATFORM=xcb "$BUILD/bench/bench-$name" $args >"$work/$name.out" 2>&1 || rc=$?
  else
    "$BUILD/bench/bench-$name" $args >"$work/$name.out" 2>&1 || rc=$?
  fi
  took=$(( $(date +%s) - start ))
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  {
    echo "## $name"
    echo
    about "$name"
    echo
    echo "- Command: \`$cmd\`${x:+ (on an Xvfb server of its own)}"
    echo "- Revision: $revision; run $(date -u '+%Y-%m-%d %H:%M UTC'), $took s, exit status $rc"
    echo "- Load average (1, 5, 15 min): $load_before before, $load_after after"
    echo
    echo '```'
    # The benches' own lines; a progress line rewritten with \r keeps its last state.
    sed 's/.*\r//' "$work/$name.out"
    echo '```'
    echo
  } >"$work/$name.md"
done

# Sections of benches not run this time are kept from the file as it was.
old_section() {
  [ -f "$OUT" ] || return 0
  awk -v want="## $1" '$0 == want {on = 1; print; next} /^## / {on = 0} on' "$OUT"
}
{
  echo "# Performance"
  echo
  echo "Written by \`tools/bench-report.sh\`: do not edit by hand, run the script (a few minutes) and commit"
  echo "what it writes. Each section is one bench under \`bench/\` in its short mode, with the goals its source"
  echo "states (the first comment of \`bench/NAME.cpp\`, which also gives its longer modes). A figure measured on a"
  echo "loaded machine means little: the load average is beside each. What the benches print as \"OVER GOAL\" is"
  echo "a goal missed on this run."
  echo
  echo "Machine: $machine."
  echo
  for b in "${BENCHES[@]}"; do
    name=${b%%|*}
    if [ -f "$work/$name.md" ]; then cat "$work/$name.md"; else old_section "$name"; echo; fi
  done
} | cat -s >"$work/performance.md"
mv "$work/performance.md" "$OUT"
echo "[bench-report] wrote $OUT"
