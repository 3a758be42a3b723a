#!/usr/bin/env bash
# Builds the console (installing what is missing) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default
cmake --build --preset default --target voxtrell voxtrell-sim stream-inspect
exec build/default/app/ui/voxtrell "$@"
