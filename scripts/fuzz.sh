#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each one from its seed corpus.
#   scripts/fuzz.sh                  each target for FUZZ_SECONDS (default 300 s)
#   FUZZ_RUNS=5000 scripts/fuzz.sh   each target for that many inputs (what the test command does)
#   scripts/fuzz.sh --built DIR      runs the targets already built in DIR (the test command's
#                                    ASan+UBSan tree) instead of building build/fuzz
# New interesting inputs stay in <tree>/corpus/<name>; crashes are written to <tree>/artifacts/
# and the run fails. Last line: "fuzz: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --built ]; then
  tree=${2:?"--built needs a build tree"}
else
  tree=build/fuzz
  scripts/install-deps.sh
  CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_FUZZ=ON \
    -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF -DVR_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build "$tree" -j "$(nproc)"
fi

# Absolute: a target may change its current folder (the plugin application moves to the
# executable's folder), and libFuzzer writes new inputs into the corpus as it goes.
tree=$(cd "$tree" && pwd)

runs=${FUZZ_RUNS:-}
seconds=${FUZZ_SECONDS:-300}
if [ -n "$runs" ]; then limit=(-runs="$runs" -max_total_time=60); what="$runs runs"
else limit=(-max_total_time="$seconds"); what="$seconds s"; fi

mkdir -p "$tree"/artifacts
# Each target runs on one core: as many at once as there are cores.
par=${FUZZ_JOBS:-$(nproc)}
run_one() { # target; writes <tree>/<name>.status
  local f=$1 name; name=$(basename "$1")
  local corpus="$tree"/corpus/${name%_fuzz} seeds=fuzz/corpus/${name%_fuzz} log="$tree"/$name.log
  mkdir -p "$corpus"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "=== fuzz: $name ($what)"
  if "$f" "${limit[@]}" -seed=1 -artifact_prefix="$tree"/artifacts/"$name"- "$corpus" >"$log" 2>&1; then
    echo pass >"$tree/$name.status"
  else
    echo fail >"$tree/$name.status"
    { echo "=== fuzz: $name failed"; tail -n 40 "$log"; } | flock "$tree"/artifacts cat
  fi
}
targets=()
for f in "$tree"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  targets+=("$f"); rm -f "$tree/$(basename "$f").status"
done
running=0
for f in "${targets[@]}"; do
  run_one "$f" &
  running=$((running + 1))
  if [ "$running" -ge "$par" ]; then wait -n; running=$((running - 1)); fi
done
wait
pass=0; fail=0
for f in "${targets[@]}"; do
  if [ "$(cat "$tree/$(basename "$f").status" 2>/dev/null)" = pass ]; then pass=$((pass+1)); else fail=$((fail+1)); fi
done
echo "fuzz: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
