# Sourced by the scripts and benchmarks that run the camera simulator:
#   cam_start BIN LOG ARGS...  starts brevant-cam (BIN) with ARGS, its output in
#                              LOG, and waits up to 10 s until it is ready; sets
#                              cam_pid. Fails, with LOG on stderr, when it is not.
#   cam_stop                   ends it: SIGTERM, SIGKILL after 5 s.
cam_pid=

cam_start() {
  local bin=$1 log=$2 _
  shift 2
  "$bin" "$@" >"$log" 2>&1 &
  cam_pid=$!
  for _ in $(seq 100); do
    grep -q "ready: commands on" "$log" && return 0
    kill -0 "$cam_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "ready: commands on" "$log" && return 0
  echo "${0##*/}: brevant-cam did not start:" >&2
  cat "$log" >&2
  return 1
}

cam_stop() {
  local _
  [ -n "$cam_pid" ] || return 0
  if kill -0 "$cam_pid" 2>/dev/null; then
    kill "$cam_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$cam_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$cam_pid" 2>/dev/null || true
  fi
  wait "$cam_pid" 2>/dev/null || true
  cam_pid=
}
