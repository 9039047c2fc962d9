#!/usr/bin/env bash
# Video frames of 64 KiB and 512 KiB through a client/server session over
# loopback, against a plain QTcpSocket read loop moving the same bytes.
set -euo pipefail
bin="$BREVANT_BUILD/bin/bench_transport"
ratios=()
for payload in 65536 524288; do
  out=$("$bin" "$payload" 1 5)
  echo "$out" | grep -v '^RATIO'
  ratios+=("$(echo "$out" | awk '/^RATIO/ {print $2}')")
done
echo "ratio 64 KiB: ${ratios[0]}, 512 KiB: ${ratios[1]} (the lower one is reported)"
low=$(printf '%s\n' "${ratios[@]}" | sort -g | head -1)
printf 'transport: ratio %.2f (goal >= 0.8)\n' "$low"
