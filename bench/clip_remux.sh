#!/usr/bin/env bash
# Clip writing against ffmpeg's remux, in one run: builds the clip benchmark without sanitizers
# in build/bench, makes a 60 s 1080p H.264 input at 8 Mbit/s once (one fragment per 1-s GOP, as
# cameras send through go2rtc), and runs bench/clip_mp4_bench on it, which times
# `ffmpeg -c copy -f mp4` on the same file and prints the ratios, the heap allocations per
# fragment in steady state and the memory of 8 pre-roll rings. Never fails a build.
#   bench/clip_remux.sh [extra Google Benchmark flags]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KRV_BENCH_BUILD:-$here/build/bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRV_BENCH=ON -DKRV_TESTS=OFF >/dev/null || exit 0
cmake --build "$build" --target clip_mp4_bench -j"${KRV_JOBS:-4}" >/dev/null || { echo "clip bench: build failed"; exit 0; }
input=$build/clip-bench-1080p.mp4
if [[ ! -s $input ]]; then
  echo "making $input ..."
  ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 -c:v libx264 -preset ultrafast \
    -pix_fmt yuv420p -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -b:v 8M -maxrate 8M -bufsize 4M \
    -x264-params nal-hrd=cbr -video_track_timescale 90000 -f mp4 \
    -movflags empty_moov+default_base_moof+frag_keyframe "$input" || { echo "clip bench: ffmpeg failed"; exit 0; }
fi
KRV_CLIP_BENCH_INPUT=$input "$build/bench/clip_mp4_bench" --benchmark_min_time=0.5 "$@" || true
