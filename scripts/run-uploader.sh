#!/usr/bin/env bash
# Installs what is missing, builds, and runs the uploader once on a temporary configuration store
# and log folder, then shows its log. The uploads themselves are not built yet: with nothing
# queued the run logs "Nothing to send"; with a queued file it starts and ends without sending.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target ZelUpload
out=$(mktemp -d)
mkdir -p "$out/home"
status=0
VR_PREFERENCES_USER_DIR="$out/prefs" XDG_STATE_HOME="$out/state" HOME="$out/home" \
  build/run/ZelUpload "$@" || status=$?
cat "$out/state/com.brandell.Quorvane/ZelUpload.log"
echo "exit status: $status"
rm -rf "$out"
exit "$status"
