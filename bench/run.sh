#!/usr/bin/env bash
# Build the benchmarks in build/ (default preset) and run each of them
# (build/bench/*bench). Every figure is the median of many short rounds
# with its quartiles (bench/ratio.h); a table of the figures against their
# targets ends each program's output.
#   bench/run.sh             print the figures; the exit status is that of
#                            the build and the runs only
#   bench/run.sh --check     also exit 1 when a figure misses its target
# Other arguments go to Google Benchmark, e.g. --benchmark_filter=Forwarder.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target benchmarks
shopt -s nullglob
programs=()
for p in build/bench/*bench; do
  [ -f "$p" ] && [ -x "$p" ] && programs+=("$p")
done
if [ "${#programs[@]}" -eq 0 ]; then
  echo "bench/run.sh: Google Benchmark was not found; no benchmarks built" >&2
  exit 1
fi
status=0
for p in "${programs[@]}"; do
  echo "== $p"
  "$p" --benchmark_counters_tabular=true "$@" || status=1
done
exit $status
