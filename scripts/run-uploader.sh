#!/usr/bin/env bash
# Installs what is missing, builds, and runs the uploader's main job against a local service.
# The uploader itself is not built yet: for now this builds the stack and runs the log demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)"
echo "The uploader is not built yet; running the log demo instead."
out=$(mktemp -d)
build/run/tools/logdemo "$out/demo.log"
cat "$out/demo.log"
