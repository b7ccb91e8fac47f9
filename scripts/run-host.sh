#!/usr/bin/env bash
# Starts the unit in host simulation, as the unit starts: the program runs as the launcher, which reads the
# simulated GPIO 40 and runs the installed application image (a copy of the built program) as its child; when
# the application ends (Ctrl-C, a crash), the launcher goes on in recovery mode (Ctrl-C again to stop).
# The unit's files live under $QUINTARVELLO_DATA (default ./run). One unit runs on a data folder at a time: a start
# on a folder that a running unit holds (its launcher or its application) is refused, naming that process.
#   scripts/run-host.sh [build folder]    from a checkout (default build)
#   quintarvello-host                     installed (cmake --install): the program beside this script
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ -x "$here/quintarvello" ] && [ $# -eq 0 ]; then
  PROGRAM="$here/quintarvello"
  # The stand-in commands, also for the image the launcher runs from the data folder.
  export QUINTARVELLO_STANDINS="${QUINTARVELLO_STANDINS:-$here/../share/quintarvello/syscmd}"
else
  PROGRAM="${1:-build}/app/quintarvello"
  # The checkout's stand-in commands, also for the image the launcher runs from the data folder.
  export QUINTARVELLO_STANDINS="${QUINTARVELLO_STANDINS:-$here/../platform/syscmd/bin}"
fi
export QUINTARVELLO_DATA="${QUINTARVELLO_DATA:-$PWD/run}"
mkdir -p "$QUINTARVELLO_DATA/home" "$QUINTARVELLO_DATA/sim/gpio"
# The folder's lock, on descriptor 9: the program inherits it (exec), and so does the application the launcher
# runs, so the lock is held until both have ended. The file names the launcher's process.
lock="$QUINTARVELLO_DATA/unit.lock"
exec 9>> "$lock"
if ! flock -n 9; then
  holders=""
  pid="$(head -c 20 "$lock" 2> /dev/null | tr -dc 0-9)"
  if [ -n "$pid" ] && [ -e "/proc/$pid" ]; then
    holders=" $pid"
  else
    # The launcher is gone and its application runs on: every process that holds the lock open.
    for fd in /proc/[0-9]*/fd/*; do
      [ "$(readlink "$fd" 2> /dev/null)" = "$lock" ] || continue
      p="${fd#/proc/}"
      p="${p%%/*}"
      [ "$p" = "$$" ] || holders="$holders $p"
    done
  fi
  echo "The data folder $QUINTARVELLO_DATA is in use by a running unit:" >&2
  for p in $holders; do echo "  process $p: $(tr '\0' ' ' < "/proc/$p/cmdline" 2> /dev/null)" >&2; done
  [ -n "$holders" ] || echo "  a process that has just ended" >&2
  echo "Stop it first (Ctrl-C in its terminal, once more if it went on in recovery mode; or kill${holders:- PID})," \
    "or set QUINTARVELLO_DATA to another folder." >&2
  exit 1
fi
echo "$$" > "$lock"
# Launcher input: 1 starts the application image (set it to 0 to try recovery mode).
[ -f "$QUINTARVELLO_DATA/sim/gpio/40" ] || echo 1 > "$QUINTARVELLO_DATA/sim/gpio/40"
# The installed application image is the program, put in place the way an update does.
install -m 0755 "$PROGRAM" "$QUINTARVELLO_DATA/home/app_run.new"
mv -f "$QUINTARVELLO_DATA/home/app_run.new" "$QUINTARVELLO_DATA/home/app_run"
if [ "$(head -c 1 "$QUINTARVELLO_DATA/sim/gpio/40")" = 1 ]; then
  echo "Data folder: $QUINTARVELLO_DATA (Ctrl-C stops the application; the launcher then goes on in recovery mode," \
    "\"Update Mode\" on the display, until a second Ctrl-C)"
else
  echo "Data folder: $QUINTARVELLO_DATA (recovery mode: sim/gpio/40 is not 1; Ctrl-C to stop)"
fi
unset APP_CALLED
exec "$PROGRAM"
