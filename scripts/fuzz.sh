#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each one from its seed corpus.
#   scripts/fuzz.sh                  each target for FUZZ_SECONDS (default 300 s)
#   FUZZ_RUNS=5000 scripts/fuzz.sh   each target for that many inputs (what the test command does)
# New interesting inputs stay in build/fuzz/corpus/<name>; crashes are written to
# build/fuzz/artifacts/ and the run fails. Last line: "fuzz: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_FUZZ=ON \
  -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF -DVR_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build/fuzz -j "$(nproc)"

runs=${FUZZ_RUNS:-}
seconds=${FUZZ_SECONDS:-300}
if [ -n "$runs" ]; then limit=(-runs="$runs" -max_total_time=60); what="$runs runs"
else limit=(-max_total_time="$seconds"); what="$seconds s"; fi

mkdir -p build/fuzz/artifacts
pass=0; fail=0
for f in build/fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=build/fuzz/corpus/${name%_fuzz}
  mkdir -p "$corpus"
  seeds=fuzz/corpus/${name%_fuzz}
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  log=build/fuzz/$name.log
  echo "=== fuzz: $name ($what)"
  if "$f" "${limit[@]}" -seed=1 -artifact_prefix=build/fuzz/artifacts/"$name"- "$corpus" >"$log" 2>&1; then
    pass=$((pass+1))
  else
    tail -n 40 "$log"; fail=$((fail+1))
  fi
done
echo "fuzz: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
