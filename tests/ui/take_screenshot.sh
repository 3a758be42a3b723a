#!/usr/bin/env bash
# Retakes docs/screenshot.png: the console monitoring the receiver simulator (a base whose
# survey-in is done), in a virtual X display. Needs a build with voxtrell-sim and
# voxtrell-screenshot, and xvfb-run.
#   tests/ui/take_screenshot.sh [BUILD_DIR]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
cmake --build "$build" --target voxtrell-sim voxtrell-screenshot
"$build"/tools/receiver_sim/voxtrell-sim --mode done --rate 1 >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
sleep 1
xvfb-run -a -s "-screen 0 1600x1100x24" "$build"/tests/ui/voxtrell-screenshot docs/screenshot.png "$PWD" 6
