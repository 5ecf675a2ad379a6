#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: plainly (gcc, as shipped) and
# under AddressSanitizer + UndefinedBehaviorSanitizer (clang). Concurrency tests (*_mt_test.cpp)
# also run under ThreadSanitizer. The fuzz targets are built in the ASan+UBSan tree, over the same
# libraries, and each runs briefly. Benchmarks are not built here: scripts/bench.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh

jobs=$(nproc)
# Tests spend about half their time waiting on their peers, children and time-outs: two per core
# keep the cores busy.
tjobs=$((jobs * 2))
fail=0
start=$SECONDS

times=()
build() { # dir, extra cmake args...
  local dir=$1 t0=$SECONDS; shift
  # CMake cannot switch a configured tree to another compiler: such a tree starts afresh.
  local cxx=${CXX:-c++}
  if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/compiler" 2>/dev/null)" != "$cxx" ]; then rm -rf "$dir"; fi
  mkdir -p "$dir"; echo "$cxx" >"$dir/compiler"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  times+=("build $dir: $((SECONDS-t0)) s")
}
tpass=0; tfail=0
runtests() { # dir, label
  echo "=== tests: $2"
  local log t0=$SECONDS; log=$(mktemp)
  # Longest first: a tree without timings of its own takes those of the plain run (same names).
  local costs=Testing/Temporary/CTestCostData.txt
  if [ ! -f "$1/$costs" ] && [ -f "build/plain/$costs" ]; then
    mkdir -p "$1/Testing/Temporary"; cp "build/plain/$costs" "$1/$costs"
  fi
  if ! ctest --test-dir "$1" -j "$tjobs" --output-on-failure --timeout 600 2>&1 | tee "$log"; then fail=1; fi
  # "N% tests passed, F tests failed out of T"
  local line; line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t; f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    tpass=$((tpass + t - f)); tfail=$((tfail + f))
  else
    fail=1
  fi
  rm -f "$log"
  times+=("tests $2: $((SECONDS-t0)) s")
}

# A decimal-comma locale, compiled into the build tree, for the tests that numbers ignore the
# process locale (they skip without one).
if [ ! -d build/locale/de_DE.UTF-8 ]; then
  mkdir -p build/locale
  localedef -i de_DE -f UTF-8 build/locale/de_DE.UTF-8 >/dev/null 2>&1 || echo "note: no de_DE locale"
fi
export LOCPATH=$root/build/locale
# The tests start many python3 fixture servers: Debian's interpreter (the one install-deps.sh gives
# python3-websockets), not a version manager's shim ahead of it on PATH, which costs half a second
# or more a start.
if [ -x /usr/bin/python3 ]; then
  mkdir -p build/pybin && ln -sf /usr/bin/python3 build/pybin/python3
  export PATH=$root/build/pybin:$PATH
fi
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp

# The sanitizer builds compile unoptimised: their speed is not what they are for, and -O1 takes
# 40% longer to compile the libraries than the tests and fuzz runs win back. (scripts/fuzz.sh's
# own tree, for long runs, stays at -O1.)
light=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG")

# Optimised as shipped, with line tables only: enough for a backtrace, far cheaper to build.
build build/plain -DVR_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
runtests build/plain plain

# One clang tree for the ASan+UBSan tests and the fuzz targets: the libraries are built once, with
# libFuzzer's coverage (the tests do not use it, but it costs them little).
CC=clang CXX=clang++ build build/asan -DVR_SANITIZE=address,undefined -DVR_BUILD_FUZZ=ON \
  -DVR_BUILD_BENCH=OFF "${light[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  runtests build/asan "asan+ubsan"

CC=clang CXX=clang++ build build/tsan -DVR_SANITIZE=thread -DVR_TESTS_MT_ONLY=ON \
  -DVR_BUILD_BENCH=OFF "${light[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp runtests build/tsan tsan

# Fuzz targets: a short run each from the seed corpus.
flog=$(mktemp); t0=$SECONDS
if ! FUZZ_RUNS=${FUZZ_RUNS:-5000} scripts/fuzz.sh --built build/asan 2>&1 | tee "$flog"; then fail=1; fi
fline=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$flog" | tail -n 1 || true)
if [ -n "$fline" ]; then
  fpass=$(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$fline")
  ffail=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$fline")
else
  fpass=0; ffail=1; fail=1
fi
rm -f "$flog"
times+=("fuzz runs: $((SECONDS-t0)) s")

printf '%s\n' "${times[@]}"
echo "total time: $((SECONDS-start)) s"
echo "tests: $((tpass + fpass)) passed, $((tfail + ffail)) failed"
exit $fail
