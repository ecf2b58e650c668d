#!/usr/bin/env bash
# Installs the build into a portable prefix and, through DESTDIR, under /usr, then runs what was
# installed, away from the source and build trees: orv-maintain-cli --help, and orv-studio on the X
# server it is given (ctest gives it one of its own). The studio must say where it found its
# resources and how the self-update sees the installation; a portable copy without res/ must say
# where it looked.
#
#   install_test.sh BUILD_DIR WITH_MAN(ON|OFF) [CMAKE]
set -euo pipefail
build=$1
with_man=$2
cmake=${3:-cmake}
tmp=$(mktemp -d /tmp/orv-install-test.XXXXXX)
studio_pid=
cleanup() {
  [ -n "$studio_pid" ] && kill -KILL "$studio_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$tmp/portable" >"$tmp/install-portable.log" || fail "portable install: $(cat "$tmp/install-portable.log")"
DESTDIR="$tmp/stage" "$cmake" --install "$build" --prefix /usr >"$tmp/install-system.log" || fail "system install"
grep -q "portable layout" "$tmp/install-portable.log" || fail "the portable prefix was not laid out as a portable folder"
grep -q "system layout" "$tmp/install-system.log" || fail "/usr was not laid out in the system's folders"

sys=$tmp/stage/usr
expect_files=(
  "$tmp/portable/orv-studio" "$tmp/portable/orv-maintain-cli" "$tmp/portable/orv-sim" "$tmp/portable/res/CiA402.eds"
  "$sys/bin/orv-studio" "$sys/bin/orv-maintain-cli" "$sys/bin/orv-sim" "$sys/share/orv-studio/res/CiA402.eds"
  "$sys/share/applications/orv-studio.desktop" "$sys/share/icons/hicolor/256x256/apps/orv-studio.png"
)
[ "$with_man" = ON ] && expect_files+=("$sys/share/man/man1/orv-maintain-cli.1" "$sys/share/man/man1/orv-sim.1")
for f in "${expect_files[@]}"; do [ -s "$f" ] || fail "not installed: ${f#"$tmp"/}"; done
[ -e "$sys/bin/res" ] && fail "a res folder beside the system's programs"
for d in "$tmp/portable" "$sys"; do
  if find "$d" -name '*.orv-write-probe*' | grep -q .; then fail "a write probe left in $d"; fi
done
if [ "$with_man" = ON ]; then
  # Generated from the programs' help: the page names their options and subcommands.
  # (roff escapes every dash)
  sed 's/\\//g' "$sys/share/man/man1/orv-maintain-cli.1" | grep -q -- "--interface" || fail "orv-maintain-cli.1 lacks --interface"
  sed 's/\\//g' "$sys/share/man/man1/orv-sim.1" | grep -q -- "--nodes" || fail "orv-sim.1 lacks the gateway simulator's options"
fi
grep -q "^Exec=orv-studio$" "$sys/share/applications/orv-studio.desktop" || fail "desktop entry"
[ "$(head -c 8 "$sys/share/icons/hicolor/256x256/apps/orv-studio.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
  || fail "the icon is no PNG"

# The programs run from a folder with no res/ in it, in a home of their own.
run=$tmp/run
mkdir -p "$run" "$tmp/home/config/brisalt/brisalt-studio" "$tmp/home/data" "$tmp/xdg"
chmod 700 "$tmp/xdg"
# No update check: it would reach the network.
echo 'auto_check_update = false' >"$tmp/home/config/brisalt/brisalt-studio/config.toml"
env_run=(env -i "PATH=$PATH" "DISPLAY=${DISPLAY:-}" "QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb}" "LANG=C.UTF-8"
         "HOME=$tmp/home" "XDG_CONFIG_HOME=$tmp/home/config" "XDG_DATA_HOME=$tmp/home/data" "XDG_RUNTIME_DIR=$tmp/xdg")
# A sanitizer run's settings (its suppressions, where reports go) reach the installed programs too.
for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LD_PRELOAD; do
  [ -n "${!v:-}" ] && env_run+=("$v=${!v}")
done

for cli in "$tmp/portable/orv-maintain-cli" "$sys/bin/orv-maintain-cli"; do
  out=$(cd "$run" && "${env_run[@]}" "$cli" --help 2>&1) || fail "$cli --help: $out"
  grep -q -- "--interface" <<<"$out" || fail "$cli --help says nothing of --interface: $out"
done

# start_studio EXE LOG: starts it and waits for its installation line; the window then stays up.
start_studio() {
  (cd "$run" && exec "${env_run[@]}" "$1" >"$2" 2>&1) &
  studio_pid=$!
  for _ in $(seq 300); do
    grep -q "Installation:" "$2" && break
    kill -0 "$studio_pid" 2>/dev/null || fail "$1 ended at start: $(cat "$2")"
    sleep 0.1
  done
  grep -q "Installation:" "$2" || fail "$1 printed no installation line in 30 s: $(cat "$2")"
  sleep 1
  kill -0 "$studio_pid" 2>/dev/null || fail "$1 ended after start: $(cat "$2")"
}
stop_studio() {
  kill -TERM "$studio_pid"
  local rc=0
  wait "$studio_pid" || rc=$?
  studio_pid=
  [ "$rc" -eq 0 ] || fail "$1 ended with $rc on SIGTERM: $(cat "$2")"
}
expect_line() {
  grep -qxF -- "$2" "$1" || fail "no line '$2' in: $(cat "$1")"
}

start_studio "$tmp/portable/orv-studio" "$tmp/portable.log"
stop_studio "$tmp/portable/orv-studio" "$tmp/portable.log"
expect_line "$tmp/portable.log" "[INFO] Resources: $tmp/portable/res"
expect_line "$tmp/portable.log" "[INFO] Installation: portable folder ($tmp/portable)"
grep -q "EDS file loaded" "$tmp/portable.log" || fail "the installed CiA402.eds was not loaded: $(cat "$tmp/portable.log")"

start_studio "$sys/bin/orv-studio" "$tmp/system.log"
stop_studio "$sys/bin/orv-studio" "$tmp/system.log"
expect_line "$tmp/system.log" "[INFO] Resources: $sys/share/orv-studio/res"
expect_line "$tmp/system.log" "[INFO] Installation: system folders, updated by the package manager ($sys/bin)"

# A portable folder that lost its res/: the studio starts on its fallbacks and names every folder it tried.
mkdir -p "$tmp/bare"
cp "$tmp/portable/orv-studio" "$tmp/bare/"
start_studio "$tmp/bare/orv-studio" "$tmp/bare.log"
stop_studio "$tmp/bare/orv-studio" "$tmp/bare.log"
expect_line "$tmp/bare.log" "[WARN] No resource folder holds CiA402.eds; looked in: $run/res, $tmp/bare/res, $tmp/share/orv-studio/res, $tmp/Resources/res"
echo "install test: portable and system layouts installed and started"
