#!/usr/bin/env bash
# brevant-cam (1920x1080, 30 fps) on a loopback address of its own, a
# CameraClient connected to it over loopback: latency from the camera's send
# time to the client's sink and the client's CPU per frame, against the plain
# decode loop over the same access units.
#
# The camera loops a clip made with its own encoder settings (x264 ultrafast,
# zero latency, 4 slices, a key frame a second, 4 Mbit/s), so its encoding
# neither competes for the machine nor holds up its sends; BREVANT_E2E_LIVE=1
# has it encode its live picture instead.
set -euo pipefail
ip=${BREVANT_E2E_IP:-127.0.0.31}
seconds=${BREVANT_E2E_SECONDS:-12}
cam="$BREVANT_BUILD/bin/brevant-cam"
bin="$BREVANT_BUILD/bin/bench_e2e"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-e2e.XXXXXX")
. "$BREVANT_ROOT/scripts/lib/cam.sh"
cleanup() {
  cam_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Settings and working files of both programs stay in the scratch folder.
export XDG_CONFIG_HOME="$work/config" HOME="$work"
mkdir -p "$XDG_CONFIG_HOME"
cd "$work"

source=(--size 1920x1080 --fps 30 --picture bars)
if [ "${BREVANT_E2E_LIVE:-0}" != 1 ]; then
  data="$BREVANT_BUILD/bench-data"
  clip="$data/e2e-1080p30-10s.h264"
  mkdir -p "$data"
  if [ ! -s "$clip" ]; then
    ffmpeg -y -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30 \
      -frames:v 300 -c:v libx264 -preset ultrafast -tune zerolatency -threads 4 -bf 0 -g 30 \
      -b:v 4M -maxrate 4M -bufsize 4M -pix_fmt yuv420p -x264-params repeat-headers=1:slices=4:scenecut=0 \
      -f h264 "$clip.tmp"
    mv "$clip.tmp" "$clip"
  fi
  source+=(--video "$clip")
fi
cam_start "$cam" "$work/cam.log" --bind "$ip" "${source[@]}" || exit 1
grep -m1 "CamVideoServer::Open, l" "$work/cam.log" | sed 's/^.*CamVideoServer::Open, /camera: /' || true

set +e
out=$("$bin" "$ip:2000" "$seconds" 2>"$work/bench.err")
rc=$?
set -e
echo "$out" | grep -v -E '^(RATIO|LATENCY_OK)'
if [ $rc -ne 0 ] || ! echo "$out" | grep -q '^RATIO'; then
  echo "e2e: bench_e2e failed (exit $rc)" >&2
  tail -n 20 "$work/bench.err" >&2
  tail -n 20 "$work/cam.log" >&2
  exit 1
fi
warnings=$(grep -c -i "warn\|span long" "$work/bench.err" || true)
[ "$warnings" -gt 0 ] && echo "client warnings: $warnings (first: $(grep -m1 -i 'warn\|span long' "$work/bench.err"))"
if [ "$(echo "$out" | awk '/^LATENCY_OK/ {print $2}')" = 1 ]; then
  echo "latency goal met"
else
  echo "latency goal NOT met"
fi
ratio=$(echo "$out" | awk '/^RATIO/ {print $2}')
printf 'e2e: ratio %.2f (goal <= 1.1)\n' "$ratio"
