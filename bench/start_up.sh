#!/usr/bin/env bash
# Start-up and idle memory, a timed command: the client from launch to its main window mapped with the event
# loop turning, against `wish` with a window found the same way (both poll "mapped?" every 10 ms and then write
# a probe file; the time is the probe file's own mtime less the launch), and from launch to idle after that
# (see run_one), run alternately; then the idle RSS of the client and of movra-service one second after they
# are up.
#   xvfb-run -a bench/start_up.sh [BUILD_DIR ...]      (START_UP_ROUNDS=15 by default)
# START_UP_WISH_THEME=awdark: wish loads and uses that ttk theme before its window, as the client does (the
# client's own share of the start-up is then what is left over the theme's).
# BUILD_DIR defaults to ./build; with several (an older build to compare with), each round runs every build's
# client and then wish, in turn.
set -euo pipefail
ROUNDS=${START_UP_ROUNDS:-15}
builds=()
for b in "${@:-build}"; do
  b=$(cd "$b" && pwd)
  [ -x "$b/src/client/movra" ] && [ -x "$b/service/movra-service" ] || { echo "no movra / movra-service in $b" >&2; exit 2; }
  builds+=("$b")
done
[ -n "${DISPLAY:-}" ] || { echo "run under xvfb-run" >&2; exit 2; }

work=$(mktemp -d)
current=""  # the one program running now, ended on the way out
cleanup() {
  [ -z "$current" ] || kill "$current" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

theme=${START_UP_WISH_THEME:-}
[ -z "$theme" ] || printf 'package require %s\nttk::style theme use %s\n' "$theme" "$theme" >"$work/window.tcl"
cat >>"$work/window.tcl" <<'EOF'
wm title . "bench"
pack [ttk::label .l -text "idle"] -padx 40 -pady 40
proc check {} {
  if {[winfo ismapped .]} { close [open $::env(PROBE) w] } else { after 10 check }
}
after 0 check
EOF

now() { date +%s.%N; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Launches one program (a client executable, or "wish"); prints "seconds-to-window rss-KiB-after-one-idle-second
# seconds-to-idle". Idle: the start of the first 100 ms after the window is up in which the Tk thread (the main
# thread) runs for less than 5 ms, read from its schedstat every 10 ms.
run_one() {
  local kind=$1 probe="$work/probe.$RANDOM" t0 pid nap
  rm -rf "$work/home" && mkdir -p "$work/home"
  exec {nap}<> <(:)  # a pipe that nobody writes: a read with a time-out on it is a pause without a fork
  t0=$EPOCHREALTIME
  if [ "$kind" != wish ]; then
    env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
      XDG_CONFIG_HOME="$work/home/config" MOVRA_SERVICE_ORIGIN=http://127.0.0.1:1 MOVRA_SHELL_TEST_PROBE="$probe" \
      "$kind" >/dev/null 2>&1 &
  else
    PROBE="$probe" wish "$work/window.tcl" >/dev/null 2>&1 &
  fi
  pid=$!
  current=$pid
  local times=() cpus=() cpu idle="" mapped="" i=0 j m
  for _ in $(seq 1 3000); do
    read -r cpu _ <"/proc/$pid/schedstat" || break
    times+=("${EPOCHREALTIME/./}")  # microseconds
    cpus+=("$cpu")                  # nanoseconds
    if [ -z "$mapped" ] && [ -e "$probe" ]; then
      m=$(stat -c %.6Y "$probe")
      mapped=${m/./}
    fi
    if [ -n "$mapped" ]; then
      # The earliest sample at or after the mapping that opens a quiet 100 ms.
      j=$((${#times[@]} - 1))
      while ((i < j)); do
        if ((times[i] < mapped)); then i=$((i + 1)); continue; fi
        ((times[j] - times[i] >= 100000)) || break
        if ((cpus[j] - cpus[i] < 5000000)); then idle=${times[i]}; break; fi
        i=$((i + 1))
      done
      [ -n "$idle" ] && break
    fi
    read -rt 0.01 -u "$nap" _ || true
  done
  exec {nap}>&-
  [ -e "$probe" ] || { echo "$kind never showed its window" >&2; exit 1; }
  [ -n "$idle" ] || { echo "$kind never went idle" >&2; exit 1; }
  local t1 rss
  t1=$(stat -c %.9Y "$probe")
  sleep 1
  rss=$(rss_kib "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  current=""
  echo "$(echo "$t1 - $t0" | bc -l) $rss $(echo "$idle / 1000000 - $t0" | bc -l)"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

for _ in $(seq 1 "$ROUNDS"); do
  for i in "${!builds[@]}"; do
    run_one "${builds[$i]}/src/client/movra" >>"$work/client.$i"
  done
  run_one wish >>"$work/wish"
done
wish_s=$(cut -d' ' -f1 "$work/wish" | median)
wish_rss=$(cut -d' ' -f2 "$work/wish" | median)
wish_idle=$(cut -d' ' -f3 "$work/wish" | median)
printf 'wish with a window%s: %.3f s, idle at %.3f s, idle RSS %.1f MiB (%s rounds, medians)\n' \
  "${theme:+ in the $theme theme}" "$wish_s" "$wish_idle" "$(echo "$wish_rss / 1024" | bc -l)" "$ROUNDS"

# The service: up on a loopback port of its own, idle for a second.
service_rss_of() {
  local service=$1 port spid
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    rm -rf "$work/data" && mkdir -p "$work/data"
    "$service" --listen "127.0.0.1:$port" --data "$work/data" >/dev/null 2>&1 &
    spid=$!
    current=$spid
    sleep 1.5
    if ! kill -0 "$spid" 2>/dev/null; then  # the port was taken: another one
      wait "$spid" 2>/dev/null || true
      current=""
      continue
    fi
    rss_kib "$spid"
    kill "$spid"
    wait "$spid" 2>/dev/null || true
    current=""
    return 0
  done
  echo "movra-service did not stay up" >&2
  exit 1
}

for i in "${!builds[@]}"; do
  b=${builds[$i]}
  client_s=$(cut -d' ' -f1 "$work/client.$i" | median)
  client_rss=$(cut -d' ' -f2 "$work/client.$i" | median)
  service_rss=$(service_rss_of "$b/service/movra-service")
  printf '%s\n' "$b"
  client_idle=$(cut -d' ' -f3 "$work/client.$i" | median)
  printf '  client start to window: %.3f s, %.2f x wish\n' "$client_s" "$(echo "$client_s / $wish_s" | bc -l)"
  printf '  client start to idle: %.3f s, %.2f x wish%s\n' "$client_idle" \
    "$(echo "$client_idle / $wish_idle" | bc -l)" "$([ -n "$theme" ] || echo ' (target <= 2)')"
  printf '  idle RSS: client %.1f MiB, movra-service %.1f MiB\n' "$(echo "$client_rss / 1024" | bc -l)" \
    "$(echo "$service_rss / 1024" | bc -l)"
  printf '  shared libraries: client %s, movra-service %s\n' "$(ldd "$b/src/client/movra" | wc -l)" \
    "$(ldd "$b/service/movra-service" | wc -l)"
done
