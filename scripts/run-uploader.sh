#!/usr/bin/env bash
# The uploader's job, end to end on this machine: installs what is missing, builds, starts the
# local upload service (tools/upload_service.py: nginx with TLS 1.2 on a loopback port, behind a
# CA minted for the run), queues a folder holding a JSON file and two files under the deletion
# root in a temporary configuration store, log folder and home, points the production
# environment ("BaseAddress3") at the service and runs ZelUpload once. Then it shows the run's
# upload lines, each stored file's SHA-256 beside the sent one's, the queues (empty), and stops
# the service. Exit status 0 when the run stored everything and left nothing queued or on disk.
# Arguments go to ZelUpload (for example "EmulateSystemShutdownEvent=2"). RUN_BUILD=<build folder>
# takes the programs from a build made already (skipping the install and the build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RUN_BUILD:-build/run}
if [ -z "${RUN_BUILD:-}" ]; then
  scripts/install-deps.sh
  cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
  cmake --build build/run -j "$(nproc)" --target ZelUpload zelupload_store
fi

out=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT

mkdir -p "$out/home" "$out/state" "$out/prefs"
chmod 700 "$out/prefs"
export VR_PREFERENCES_USER_DIR="$out/prefs" XDG_STATE_HOME="$out/state" HOME="$out/home"
store() { "$build/tools/zelupload_store" "$@"; }

# The service, until "ready" (it mints its certificates first).
python3 tools/upload_service.py --dir "$out/service" >"$out/service.out" 2>"$out/service.err" &
service_pid=$!
for _ in $(seq 600); do
  grep -qx ready "$out/service.out" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$out/service.err" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$out/service.out" || { echo "the upload service did not come up" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$out/service.out"; }
port=$(value port)
stored_dir=$(value store)
export SSL_CERT_FILE=$(value ca)
echo "upload service: https://localhost:$port (nginx pid $(value pid))"

# The work, under the deletion root (the log folder): a meeting folder and two files.
work="$out/state/recordings"
mkdir -p "$work/meeting-1"
printf '{"meeting": "meeting-1", "participants": 3}\n' >"$work/meeting-1/meeting.json"
head -c 3000000 /dev/urandom >"$work/meeting-1/audio.bin"
head -c 1500000 /dev/urandom >"$work/notes-1.zip"
head -c 700000 /dev/urandom >"$work/notes-2.zip"
declare -A sent
for f in "$work/meeting-1/meeting.json" "$work/meeting-1/audio.bin" "$work/notes-1.zip" "$work/notes-2.zip"; do
  sent[$(basename "$f")]=$(sha256sum "$f" | cut -d' ' -f1)
done
store set /Upload/Service BaseAddress3 "https://localhost:$port"
store set /Upload/YEM/Uncompressed meeting-1 "$work/meeting-1"
store set /Upload/YEM notes-1 "$work/notes-1.zip"
store set /Upload/YEM notes-2 "$work/notes-2.zip"

status=0
"$build/ZelUpload" "$@" || status=$?
log="$out/state/com.brandell.Quorvane/ZelUpload.log"
echo "--- the run's upload lines (exit status $status)"
grep -E "Found registry entry|Uploading file|successfully uploaded|Upload finished|There is|Nothing to send| E: " "$log" || true

echo "--- stored SHA-256 beside the sent files'"
ok=$status
check() {  # name stored-sha
  local want=${sent[$1]:-}
  if [ "$want" = "$2" ]; then echo "  same  $2  $1"; else echo "  DIFF  $2  $1 (sent $want)"; ok=1; fi
}
count=0
for f in "$stored_dir"/*; do
  [ -f "$f" ] || continue
  count=$((count + 1))
  name=$(basename "$f")
  base=${name#*-}  # the service stores "<n>-<file name>"
  if [ "$base" = "meeting-1.zip" ]; then
    echo "  $name: the archive of meeting-1, its members:"
    for member in meeting.json audio.bin; do check "$member" "$(unzip -p "$f" "$member" | sha256sum | cut -d' ' -f1)"; done
  else
    check "$base" "$(sha256sum "$f" | cut -d' ' -f1)"
  fi
done
[ "$count" -eq 3 ] || { echo "  $count files stored, 3 expected"; ok=1; }

echo "--- left on disk under $work"
left=$(find "$work" -mindepth 1 | sed "s|^$work/|  |")
if [ -n "$left" ]; then echo "$left"; ok=1; else echo "  (nothing)"; fi
echo "--- the queues"
for key in /Upload/YEM /Upload/YEM/Uncompressed; do
  values=$(store list "$key")
  if [ -n "$values" ]; then echo "  $key:"; echo "$values" | sed 's/^/    /'; ok=1; else echo "  $key: (empty)"; fi
done
echo "exit status: $status"
exit "$ok"
