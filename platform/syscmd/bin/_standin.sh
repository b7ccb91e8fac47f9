# Shared by the host stand-ins of the unit's system commands: they answer from files of the simulated board
# under the data folder and log what they were asked. They never touch the machine.
set -u
if [ -z "${QUINTARVELLO_DATA:-}" ] || [ ! -d "$QUINTARVELLO_DATA" ]; then
  echo "$(basename "$0"): no data folder (QUINTARVELLO_DATA)" >&2
  exit 1
fi
SIM="$QUINTARVELLO_DATA/sim"
mkdir -p "$SIM"
# The log keeps the newest calls only: once it holds more than 4000 lines it is cut to its last 2000, so that it
# stays small however long the unit runs (vcgencmd alone is asked every second or so) while a cut comes once in
# 2000 calls. Stand-ins run at the same time: each appends and cuts holding a lock on the log itself, which the cut
# rewrites in place (a file put in its place would lose the lines appended to the old one).
standin_log() {
  local log="$SIM/commands.log" kept
  {
    flock 9
    printf '%s %s\n' "$(basename "$0")" "$*" >&9
    if [ "$(wc -l < "$log")" -gt 4000 ]; then
      kept="$(tail -n 2000 "$log")"
      printf '%s\n' "$kept" > "$log"
    fi
  } 9>> "$log"
}
