#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs each for a bounded time.
# Any crash, sanitizer report or leak fails the script. FUZZ_SECONDS sets the time per harness.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ > /dev/null 2>&1; then
  echo "fuzz: clang++ not found, fuzzing skipped"
  exit 0
fi

seconds="${FUZZ_SECONDS:-15}"
cmake --preset fuzz
cmake --build --preset fuzz --target fuzz_all

build=build/fuzz
work="$build/fuzz-runs"
mkdir -p "$work"

# Seeds: the checked-in vectors; for the pipeline, the first 16 KiB of every receiver capture cut
# into 4 KiB pieces (the reader's chunk size).
rm -rf "$work/seeds-pipeline_feed"
mkdir -p "$work/seeds-pipeline_feed"
n=0
for f in $(find testdata -type f \( -name '*.log' -o -name '*.rtcm*' -o -name '*.dat' \) | sort); do
  n=$((n + 1))
  head -c 16384 "$f" | split -b 4096 - "$work/seeds-pipeline_feed/capture$n-"
done

summary=()
for h in pipeline_feed parse_rtcm parse_nav_pvt parse_tmode3 parse_svin gsv_sample; do
  corpus="$work/corpus-$h"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$h"
  [ -d "$seeds" ] || seeds="$work/seeds-$h"
  log="$work/$h.log"
  echo "fuzz: $h for ${seconds}s"
  if ! "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/$h-" "$corpus" "$seeds" > "$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $h FAILED (crash input saved under $work/$h-*)"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$h: ${execs:-?} runs in ${seconds}s")
done
printf 'fuzz: %s\n' "${summary[@]}"
