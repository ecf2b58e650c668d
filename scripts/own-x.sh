#!/usr/bin/env bash
# Runs a GUI test program on an Xvfb of its own (ctest's launcher for the tests that need the
# keyboard focus or move the pointer: on the run's shared server other tests' windows take both).
# Listing the tests needs no server.
set -euo pipefail
for a in "$@"; do [ "$a" = --gtest_list_tests ] && exec "$@"; done
number_file=$(mktemp)
# -displayfd: the server picks a free display number itself, so parallel tests never race for one.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$number_file"' EXIT
# A loaded machine may take seconds to start it.
for _ in $(seq 600); do
  [ -s "$number_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
number=$(head -n 1 "$number_file")
if [ -z "$number" ]; then
  echo "own-x.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
