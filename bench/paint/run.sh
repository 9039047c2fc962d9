#!/usr/bin/env bash
# The camera client and the camera view paint brevant-cam's live 1920x1080
# picture at 30 fps (over its own loopback address) in a 1280x720 window under
# Xvfb: latency from the camera's send stamp to the end of the paint, frames
# painted and dropped, and the GUI thread's CPU per painted frame against a
# plain QPainter loop over the same pictures.
set -euo pipefail
ip=${BREVANT_PAINT_IP:-127.0.15.200}
seconds=${BREVANT_PAINT_SECONDS:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-paint.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Settings and working files stay in the scratch folder.
export XDG_CONFIG_HOME="$work/config" HOME="$work"
cd "$work"

set +e
out=$(xvfb-run -a -s "-screen 0 1600x1000x24" "$BREVANT_BUILD/bin/bench_paint" "$ip" "$seconds" 2>"$work/bench.err")
rc=$?
set -e
echo "$out" | grep -v '^RATIO'
if [ $rc -ne 0 ] || ! echo "$out" | grep -q '^RATIO'; then
  echo "paint: bench_paint failed (exit $rc)" >&2
  tail -n 20 "$work/bench.err" >&2
  exit 1
fi
printf 'paint: ratio %.2f (goal <= 1.2)\n' "$(echo "$out" | awk '/^RATIO/ {print $2}')"
