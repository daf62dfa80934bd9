#!/usr/bin/env bash
# Build the benchmarks in build/ (default preset) and run them once. Each
# prints its ratio as the "ratio" counter (HeapAllocationsInRun: the count
# of allocations per run). Figures are printed, never judged: exit status
# is that of the build and the run only.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target morz_bench
if [ ! -x build/bench/morz_bench ]; then
  echo "bench/run.sh: Google Benchmark was not found; no benchmarks built" >&2
  exit 1
fi
exec build/bench/morz_bench --benchmark_counters_tabular=true "$@"
