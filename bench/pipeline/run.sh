#!/usr/bin/env bash
# A 10 s 1920x1080 30 fps H.264 clip through the decoding pipeline against a
# plain libavcodec + libswscale loop (same decoder settings, same run), and the
# pipeline's latency without the decoding itself.
set -euo pipefail
bin="$BREVANT_BUILD/bin/bench_pipeline"
data="$BREVANT_BUILD/bench-data"
clip="$data/pipeline-1080p30-10s.h264"
mkdir -p "$data"
if [ ! -s "$clip" ]; then
  # No B-frames, a key frame every 2 s with its parameter sets, camera-like rate.
  ffmpeg -y -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30 \
    -frames:v 300 -c:v libx264 -preset veryfast -bf 0 -g 60 -b:v 6M -maxrate 6M -bufsize 6M \
    -pix_fmt yuv420p -x264-params repeat-headers=1:scenecut=0 -f h264 "$clip.tmp"
  mv "$clip.tmp" "$clip"
fi
out=$("$bin" "$clip" 5)
echo "$out" | grep -v -E '^(RATIO|LATENCY_MEDIAN_MS)'
ratio=$(echo "$out" | awk '/^RATIO/ {print $2}')
printf 'pipeline: ratio %.2f (goal >= 0.95)\n' "$ratio"
