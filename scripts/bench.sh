#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo) and runs them; arguments go to every benchmark, e.g.
#   scripts/bench.sh --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#   BENCH=json scripts/bench.sh          only bench/json_bench
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The reference WebSocket client and server of websocket_bench: the npm package `ws`.
npm install --prefix tools/ws-bench --no-audit --no-fund --no-package-lock --silent
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/*_bench; do
  [ -x "$b" ] || continue
  [ -z "${BENCH:-}" ] || [ "$(basename "$b")" = "${BENCH}_bench" ] || continue
  echo "=== $(basename "$b")"
  "$b" "$@"
done
