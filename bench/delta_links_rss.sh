#!/usr/bin/env bash
# Peak memory and time of applying a delta made of links: 1.1.0 adds LINKS
# symbolic links (default 200,000, 200 to a directory) to a one-file 1.0.0.
# The applier holds the names of one directory at a time, so its peak should
# barely grow with the number of links. Each BUILD_DIR (with kestrilo-release
# and delta_bench) applies the same delta, side by side in one run:
#   bash bench/delta_links_rss.sh BUILD_DIR [OTHER_BUILD_DIR...]
set -euo pipefail
links="${LINKS:-200000}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/versions/1.0.0" "$dir/new"
printf '#!/bin/sh\n' >"$dir/versions/1.0.0/Kestrilo"
chmod 755 "$dir/versions/1.0.0/Kestrilo"
cp -p "$dir/versions/1.0.0/Kestrilo" "$dir/new/Kestrilo"
python3 - "$dir/new" "$links" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 200))
    if i % 200 == 0:
        os.mkdir(d)
    os.symlink("../Kestrilo", os.path.join(d, "link-with-a-longer-name-%06d" % i))
PY
"$1/kestrilo-release" pack --version 1.1.0 --channel stable --platform linux-x64 \
  --url-base https://example.test/r --delta-from "$dir/versions/1.0.0" "$dir/new" "$dir/out" >/dev/null
delta=$(ls "$dir"/out/*.delta)
echo "delta of $links links: $(stat -c %s "$delta") bytes"
for build in "$@"; do
  rm -rf "$dir/staging"
  mkdir "$dir/staging"
  /usr/bin/time -f "%M %e" -o "$dir/time" "$build/delta_bench" --apply "$delta" "$dir/versions/1.0.0" "$dir/staging"
  read -r rss secs <"$dir/time"
  echo "$build: peak RSS $rss KiB, $secs s"
done
