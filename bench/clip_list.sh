#!/usr/bin/env bash
# Listing a pinned clip folder against find(1), in one run: builds bench/clip_list_bench without
# sanitizers in build/bench, makes a sparse 2 GiB ext4 image, loop-mounts it under a temporary
# folder (never the machine's own disk), runs the bench pinned to one core (KRV_BENCH_CPU, default
# 5) and removes everything again. Needs root; never fails a build.
#   bench/clip_list.sh
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KRV_BENCH_BUILD:-$here/build/bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRV_BENCH=ON -DKRV_TESTS=OFF >/dev/null || exit 0
cmake --build "$build" --target clip_list_bench >/dev/null || { echo "list bench: build failed"; exit 0; }
[[ $(id -u) == 0 ]] || { echo "list bench: needs root for the loop mount"; exit 0; }
tmp=$(mktemp -d /tmp/krv-listbench-XXXXXX)
trap 'umount "$tmp/mnt" 2>/dev/null || umount -l "$tmp/mnt" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir "$tmp/mnt"
truncate -s 2G "$tmp/img" && mkfs.ext4 -q -F "$tmp/img" && mount -o loop "$tmp/img" "$tmp/mnt" ||
  { echo "list bench: loop mount failed"; exit 0; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
KRV_LIST_BENCH_DIR=$tmp/mnt taskset -c "${KRV_BENCH_CPU:-5}" "$build/bench/clip_list_bench" || true
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
