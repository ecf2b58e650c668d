#!/usr/bin/env bash
# Builds everything and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
exec build/apps/orv-studio/orv-studio "$@"
