#!/usr/bin/env bash
# Starts the unit in host simulation, as the unit starts: the program runs as the launcher, which reads the
# simulated GPIO 40 and runs the installed application image (a copy of the built program) as its child; when
# the application ends (Ctrl-C, a crash), the launcher goes on in recovery mode (Ctrl-C again to stop).
# The unit's files live under $QUINTARVELLO_DATA (default ./run). One unit runs on a data folder at a time: a start
# on a folder that a running unit holds (its launcher or its application) is refused, naming that process; a start
# on a data folder whose disk has too little room says the room a unit needs and the room there is. The build already
# installed is not copied again, so that its restart needs no new room.
#   scripts/run-host.sh [build folder]    from a checkout (default build)
#   quintarvello-host                     installed (cmake --install): the program beside this script
set -euo pipefail
# Whoever reads the unit's output (`make run | tee run.log`, `| head`) is not part of its life: a reader that ended
# before a line of the start makes that line a write that fails and is dropped, never the end of the start (the
# program ignores SIGPIPE from its first line on, and inherits it ignored).
trap '' PIPE
here="$(cd "$(dirname "$0")" && pwd)"
if [ -x "$here/quintarvello" ] && [ $# -eq 0 ]; then
  PROGRAM="$here/quintarvello"
  # The stand-in commands, also for the image the launcher runs from the data folder.
  export QUINTARVELLO_STANDINS="${QUINTARVELLO_STANDINS:-$here/../share/quintarvello/syscmd}"
  own_standins="$here/../share/quintarvello/syscmd"
else
  PROGRAM="${1:-build}/app/quintarvello"
  # The checkout's stand-in commands, also for the image the launcher runs from the data folder.
  export QUINTARVELLO_STANDINS="${QUINTARVELLO_STANDINS:-$here/../platform/syscmd/bin}"
  own_standins="$here/../platform/syscmd/bin"
fi
# what_stands: what stands at a name, as a refusal to write there says it.
. "$own_standins/_stands.sh"
export QUINTARVELLO_DATA="${QUINTARVELLO_DATA:-$PWD/run}"

# The room a unit takes on the disk of its data folder (README): the slots of the amp and drive model lists and the
# application image; and the room of a disk that takes new builds, whose image is copied beside the installed one.
NEEDED_MIB=160
NEW_BUILD_MIB=190
mib() { awk -v bytes="$1" 'BEGIN { printf "%.1f", bytes / 1048576 }'; }
# Runs a step that writes to the data folder. A disk without room for it says the room a unit needs and the room
# there is; any other failure as it came.
writes() {
  local err free image
  if err="$(LC_ALL=C "$@" 2>&1)"; then return 0; fi
  if [[ "$err" == *"No space left on device"* ]]; then
    free="$(df -Pk "$QUINTARVELLO_DATA" 2> /dev/null | awk 'NR == 2 { printf "%.1f", $4 / 1024 }')"
    image="$(stat -c %s "$PROGRAM" 2> /dev/null || echo 0)"
    if [ "$1" = install_image ] && [ -e "$QUINTARVELLO_DATA/home/app_run" ]; then
      echo "The disk of the data folder $QUINTARVELLO_DATA has too little room to install this build there:" \
        "${free:-an unknown number of} MiB free, and its application image needs $(mib "$image") MiB beside the" \
        "installed one until it replaces it (a disk that takes new builds: about $NEW_BUILD_MIB MiB)." >&2
      echo "Free some space on it (df -h $QUINTARVELLO_DATA), set QUINTARVELLO_DATA to a folder on another disk," \
        "or remove the installed image (rm $QUINTARVELLO_DATA/home/app_run; a unit started directly then has none" \
        "until a start installs one)." >&2
    else
      echo "The disk of the data folder $QUINTARVELLO_DATA has too little room to start a unit there:" \
        "${free:-an unknown number of} MiB free, and a unit needs about $NEEDED_MIB MiB (the application image" \
        "alone $(mib "$image") MiB)." >&2
      echo "Free some space on it (df -h $QUINTARVELLO_DATA), or set QUINTARVELLO_DATA to a folder on another disk." >&2
    fi
  else
    echo "$err" >&2
  fi
  exit 1
}
put() { printf '%s\n' "$2" > "$1"; }
# Whether the installed image is this build, whole and runnable: a regular file (not a link) that its owner can run,
# with the program's bytes, every one compared (an image cut short or changed in place is installed again, whatever
# its size and time).
installed() {
  local image="$QUINTARVELLO_DATA/home/app_run"
  [ -f "$image" ] && [ ! -L "$image" ] && [ -x "$image" ] && cmp -s "$PROGRAM" "$image"
}
# The program put in place the way an update does; a copy cut short is not left behind.
install_image() {
  if ! install -m 0755 "$PROGRAM" "$QUINTARVELLO_DATA/home/app_run.new"; then
    rm -f "$QUINTARVELLO_DATA/home/app_run.new"
    return 1
  fi
  # -T: the image takes the name itself; whatever stands there (a link, to a folder too) is replaced, never followed.
  mv -fT "$QUINTARVELLO_DATA/home/app_run.new" "$QUINTARVELLO_DATA/home/app_run"
}
# The folders the start writes in are the data folder's own: one that is a link (to a folder outside, to none) is
# never written through, and the start is refused saying what stands there.
for folder in home sim sim/gpio; do
  if [ -L "$QUINTARVELLO_DATA/$folder" ] || { [ -e "$QUINTARVELLO_DATA/$folder" ] && [ ! -d "$QUINTARVELLO_DATA/$folder" ]; }; then
    echo "The data folder's $QUINTARVELLO_DATA/$folder is $(what_stands "$QUINTARVELLO_DATA/$folder"), where a folder" \
      "of the unit belongs: nothing was written through it. Remove it (or move it away) and start again, or set" \
      "QUINTARVELLO_DATA to another folder." >&2
    exit 1
  fi
done

writes mkdir -p "$QUINTARVELLO_DATA/home" "$QUINTARVELLO_DATA/sim/gpio"
# The folder's lock, on descriptor 9: the program inherits it (exec), and so does the application the launcher
# runs, so the lock is held until both have ended. The file names the launcher's process ("launcher PID"), and the
# launcher adds its application's ("application PID") when it starts it: a refused start names whichever of them
# still runs, at once, without looking through other processes.
lock="$QUINTARVELLO_DATA/unit.lock"
# The lock is a file the unit made, with no other name: what else stands there (a link, a second name of another
# file, a fifo, a folder) is never opened nor written through. It is made new (noclobber: never through a link), then
# opened for reading only (nothing is made or written by the open), checked again through its descriptor, and written
# through that descriptor alone.
not_a_lock() {
  echo "The data folder's lock $lock is $1, not a file of the unit: nothing was written to it. Remove it" \
    "(or move it away) and start again, or set QUINTARVELLO_DATA to another folder." >&2
  exit 1
}
lock_stands() {
  local names
  if [ -L "$1" ]; then
    not_a_lock "a symbolic link"
  elif [ -d "$1" ]; then
    not_a_lock "a folder"
  elif [ -p "$1" ]; then
    not_a_lock "a fifo"
  elif [ -e "$1" ] && [ ! -f "$1" ]; then
    not_a_lock "a special file"
  elif [ -f "$1" ]; then
    names="$(stat -L -c %h "$1")"
    [ "$names" = 1 ] || not_a_lock "a second name of another file (a hard link: $names names)"
  fi
}
lock_stands "$lock"
new_file() { (set -C && : > "$1"); }
[ -e "$lock" ] || writes new_file "$lock"
exec 9< "$lock"
# What was opened is what was checked: the same file, still with one name, and no link put in its place since.
[ -f /proc/self/fd/9 ] && [ "$(stat -L -c %h /proc/self/fd/9)" = 1 ] && [ ! -L "$lock" ] \
  && [ /proc/self/fd/9 -ef "$lock" ] || not_a_lock "a name that something else took while it was opened"
if ! flock -n 9; then
  holders=""
  while read -r role pid _; do
    [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] && [ -e "/proc/$pid" ] || continue
    # A process number used again by another process since: named only when it holds this lock (when its open
    # files can be seen at all).
    held=1
    if [ -r "/proc/$pid/fd" ]; then
      held=0
      for fd in "/proc/$pid/fd"/*; do
        if [ "$fd" -ef "$lock" ]; then
          held=1
          break
        fi
      done
    fi
    [ "$held" = 1 ] && holders="$holders $pid:$role"
  done < /proc/self/fd/9
  echo "The data folder $QUINTARVELLO_DATA is in use by a running unit:" >&2
  pids=""
  for h in $holders; do
    p="${h%%:*}"
    pids="$pids $p"
    echo "  process $p (the ${h#*:}): $(tr '\0' ' ' < "/proc/$p/cmdline" 2> /dev/null)" >&2
  done
  [ -n "$holders" ] || echo "  a process that $lock does not name, or one that has just ended" >&2
  echo "Stop it first (Ctrl-C in its terminal, once more if it went on in recovery mode; or kill${pids:- PID})," \
    "or set QUINTARVELLO_DATA to another folder." >&2
  exit 1
fi
writes put /proc/self/fd/9 "launcher $$"
# Launcher input: 1 starts the application image (set it to 0 to try recovery mode). Made new when nothing stands
# there (noclobber: never through a link); a person's link to a file is read, never written; anything else there (a
# link that leads nowhere, a folder, a fifo) is refused, nothing written through it.
gpio40="$QUINTARVELLO_DATA/sim/gpio/40"
if [ ! -f "$gpio40" ] && { [ -L "$gpio40" ] || [ -e "$gpio40" ]; }; then
  echo "The launcher input $gpio40 is $(what_stands "$gpio40"), not a file: nothing was written through it. Remove" \
    "it (a start then makes it, reading 1) or write 0 or 1 where it leads, and start again." >&2
  exit 1
fi
put_new() { (set -C && put "$@"); }
[ -f "$gpio40" ] || writes put_new "$gpio40" 1
# A copy that an ended start cut short (a power cut, kill -9) takes room a new image may need.
rm -f "$QUINTARVELLO_DATA/home/app_run.new"
installed || writes install_image
if [ "$(head -c 1 "$QUINTARVELLO_DATA/sim/gpio/40")" = 1 ]; then
  echo "Data folder: $QUINTARVELLO_DATA (Ctrl-C stops the application; the launcher then goes on in recovery mode," \
    "\"Update Mode\" on the display, until a second Ctrl-C)" 2> /dev/null || true
else
  echo "Data folder: $QUINTARVELLO_DATA (recovery mode: sim/gpio/40 is not 1; Ctrl-C to stop)" 2> /dev/null || true
fi
unset APP_CALLED
exec "$PROGRAM"
