#!/usr/bin/env bash
# Runs ctest in a sanitizer build folder (configured with -DORV_SANITIZE=...), with leak detection
# and only the suppressions in lsan.supp. Every report, also from programs the tests start, goes to
# a file under $ORV_SANITIZER_REPORTS; the run fails when one is there.
#   scripts/sanitizers/ctest.sh build-asan -j6                  # the whole suite, ASan + UBSan
#   scripts/sanitizers/ctest.sh build-tsan --test-dir libs/...  # ThreadSanitizer
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
reports=${ORV_SANITIZER_REPORTS:-$(mktemp -d /tmp/orv-sanitizer.XXXXXX)}
mkdir -p "$reports"
# Libraries stay loaded to the end (keep_loaded.c), so leaks inside run-time loaded ones keep their
# library's name for the suppressions.
shim=$(mktemp -d /tmp/orv-keep-loaded.XXXXXX)
trap 'rm -rf "$shim"' EXIT
cc -shared -fPIC -O1 -o "$shim/keep_loaded.so" "$here/keep_loaded.c" || exit 1
export LD_PRELOAD="$shim/keep_loaded.so${LD_PRELOAD:+:$LD_PRELOAD}"
# The AF_CAN preload comes before the sanitizer runtime in the programs the tests start with it.
export ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
cd "$build" && ctest --timeout 600 "$@"
status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports in $reports:" && ls "$reports"
  [ $status -eq 0 ] && status=1
fi
exit $status
