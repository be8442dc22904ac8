#!/usr/bin/env bash
# Runs one test program on an X display of its own, so window tests never take keyboard focus or the
# clipboard from each other when ctest runs them in parallel. Xvfb picks a free display number itself; -noreset
# keeps it from resetting between two connections of one test (a "Cannot open display" in between).
set -uo pipefail
if ! command -v Xvfb >/dev/null; then exec "$@"; fi
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 number <"$fifo"
rm -f "$fifo"
if [ -z "${number:-}" ]; then
  kill "$xvfb" 2>/dev/null
  echo "with_display: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$number"
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
