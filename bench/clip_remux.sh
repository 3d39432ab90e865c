#!/usr/bin/env bash
# Clip writing against ffmpeg's remux, in one run: builds the clip benchmark without sanitizers
# in build/bench, makes two 1080p H.264 inputs once (one fragment per 1-s GOP, as cameras send
# through go2rtc), and runs bench/clip_mp4_bench on each, which times `ffmpeg -c copy -f mp4` on
# the same file and prints the ratios, the heap allocations per fragment in steady state and the
# memory of 8 pre-roll rings. Never fails a build.
#   bench/clip_remux.sh [extra Google Benchmark flags]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KRV_BENCH_BUILD:-$here/build/bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRV_BENCH=ON -DKRV_TESTS=OFF >/dev/null || exit 0
cmake --build "$build" --target clip_mp4_bench -j"${KRV_JOBS:-4}" >/dev/null || { echo "clip bench: build failed"; exit 0; }
# Two inputs: the largest clip the cutter makes (60 s at 8 Mbit/s, where the disk's fdatasync is
# the floor on both sides) and a typical event clip (30 s at 3 Mbit/s).
make_input() {  # file seconds bitrate
  [[ -s $1 ]] && return 0
  echo "making $1 ..."
  ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t "$2" -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -b:v "$3" -maxrate "$3" -bufsize 4M \
    -x264-params nal-hrd=cbr -video_track_timescale 90000 -f mp4 \
    -movflags empty_moov+default_base_moof+frag_keyframe "$1" || { echo "clip bench: ffmpeg failed"; return 1; }
}
make_input "$build/clip-bench-1080p.mp4" 60 8M || exit 0
make_input "$build/clip-bench-30s-3M.mp4" 30 3M || exit 0
KRV_CLIP_BENCH_INPUT=$build/clip-bench-1080p.mp4 "$build/bench/clip_mp4_bench" --benchmark_min_time=0.5 "$@" || true
echo "== the same on a typical event clip (30 s, 3 Mbit/s)"
KRV_CLIP_BENCH_INPUT=$build/clip-bench-30s-3M.mp4 "$build/bench/clip_mp4_bench" --benchmark_filter=none || true
