#!/usr/bin/env bash
# Peak memory of a process that downloads a 512 MiB artifact with
# DownloadArtifact, against the same process set up but idle. Both runs are
# measured from outside with /usr/bin/time; the server is a separate process.
#   bash bench/download_rss.sh BUILD_DIR
set -euo pipefail
build="$1"
bin="$build/download_bench"
bytes=536870912
dir=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$bin" --serve >"$dir/port" &
server=$!
for _ in $(seq 100); do
  [ -s "$dir/port" ] && break
  sleep 0.05
done
url="http://127.0.0.1:$(head -1 "$dir/port")/blob/$bytes"

peak() { /usr/bin/time -f '%M' "$bin" --rss "$1" "$url" "$bytes" "$dir/downloads" 2>&1 >/dev/null | tail -1; }
idle=$(peak idle)
busy=$(peak download)
awk -v a="$busy" -v b="$idle" 'BEGIN {
  printf "download 512 MiB peak RSS vs idle: ratio %.3f (ours %d KiB, reference %d KiB)\n", a / b, a, b
  printf "download 512 MiB peak RSS above idle: %d KiB (limit 4096 KiB)\n", a - b
}'
