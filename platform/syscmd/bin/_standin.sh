# Shared by the host stand-ins of the unit's system commands: they answer from files of the simulated board
# under the data folder and log what they were asked. They never touch the machine.
set -u
if [ -z "${QUINTARVELLO_DATA:-}" ] || [ ! -d "$QUINTARVELLO_DATA" ]; then
  echo "$(basename "$0"): no data folder (QUINTARVELLO_DATA)" >&2
  exit 1
fi
SIM="$QUINTARVELLO_DATA/sim"
# Nothing is written through a link in the data folder: a folder the stand-ins write in that is a link (to a folder
# outside, to none), or a file of theirs that is a link (to a file outside, to a name not there, to a folder), is
# left as it is and said in one line on standard error; a file of theirs that is a second name of another file (a
# hard link) is made new in its place, said the same way, the other file left as it is. What stands at a name, as
# that line says it:
. "$(dirname "${BASH_SOURCE[0]}")/_stands.sh"
# Whether the folder $1 is the data folder's own (made where missing); says so when it is not.
standin_folder() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -d "$1" ]; }; then
    echo "$(basename "$0"): $1 is $(what_stands "$1"), not a folder of the data folder's own: nothing is written" \
      "through it" >&2
    return 1
  fi
  mkdir -p "$1"
}
# Whether the file $1 may be written: a regular file that is no link, or nothing there; says so when it is not.
standin_file() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -f "$1" ]; }; then
    echo "$(basename "$0"): $1 is $(what_stands "$1"), not a file of the simulated board's: nothing is written" \
      "through it" >&2
    return 1
  fi
}
# Makes the file $1 when nothing stands there (noclobber: never through a link put there meanwhile).
standin_new() { [ -e "$1" ] || (set -C && : > "$1") 2> /dev/null || [ -f "$1" ]; }
# The file $1 made new holding the line $2 and renamed into place: what stood there (a second name of another file)
# is replaced, never written. The temporary file is made new (noclobber); a regular file there is what a call cut
# short left, and is removed first.
standin_replace() {
  if [ -f "$1.tmp" ] && [ ! -L "$1.tmp" ]; then rm -f "$1.tmp"; fi
  (set -C && printf '%s\n' "$2" > "$1.tmp") 2> /dev/null && mv -fT "$1.tmp" "$1" || { rm -f "$1.tmp"; return 1; }
}
# Says that the file $1 is a second name of another file, made new in its place.
standin_second_name() {
  echo "$(basename "$0"): $1 is $(what_stands "$1"): the simulated board's file is made new in its place, that file" \
    "left as it is" >&2
}
# The line $2 as the whole of the file $1 (a regular file that is no link, or nothing there): written in place while
# the file opened has one name, else (a second name of another file) made new in its place.
standin_put() {
  {
    if [ "$(stat -L -c %h /proc/self/fd/8)" = 1 ]; then
      printf '%s\n' "$2" > /proc/self/fd/8
    else
      standin_second_name "$1"
      standin_replace "$1" "$2"
    fi
  } 8>> "$1"
}
[ -L "$SIM" ] || mkdir -p "$SIM"
# The log keeps the newest calls only: once it holds more than 4000 lines it is cut to its last 2000, so that it
# stays small however long the unit runs (vcgencmd alone is asked every second or so) while a cut comes once in
# 2000 calls. Stand-ins run at the same time: each appends and cuts holding a lock on the log itself, which the cut
# rewrites in place (a file put in its place would lose the lines appended to the old one). Both go through the
# descriptor opened and locked, and only while that file is still the log and has one name: a log that is a second
# name of another file is replaced by a new log holding this call, the other file left as it is. A log that cannot
# be written is said and the command still answers.
standin_log() {
  local log="$SIM/commands.log" kept try
  for try in 1 2 3; do
    standin_folder "$SIM" && standin_file "$log" && standin_new "$log" || return 0
    {
      flock 9
      # Replaced by another call while this one waited for the lock: opened again.
      [ /proc/self/fd/9 -ef "$log" ] && [ ! -L "$log" ] || continue
      if [ "$(stat -L -c %h /proc/self/fd/9)" != 1 ]; then
        standin_second_name "$log"
        standin_replace "$log" "$(basename "$0") $*"
        return 0
      fi
      printf '%s %s\n' "$(basename "$0")" "$*" >&9
      if [ "$(wc -l < /proc/self/fd/9)" -gt 4000 ]; then
        kept="$(tail -n 2000 /proc/self/fd/9)"
        printf '%s\n' "$kept" > /proc/self/fd/9
      fi
      return 0
    } 9>> "$log"
  done
}
