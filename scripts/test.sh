#!/usr/bin/env bash
# Builds everything and runs every test: unit, widget (offscreen), interop with real peers,
# then each fuzz harness for a short bounded time under ASan+UBSan when clang is present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh
fi
