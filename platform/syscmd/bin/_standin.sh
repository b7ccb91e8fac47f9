# Shared by the host stand-ins of the unit's system commands: they answer from files of the simulated board
# under the data folder and log what they were asked. They never touch the machine.
set -u
if [ -z "${QUINTARVELLO_DATA:-}" ] || [ ! -d "$QUINTARVELLO_DATA" ]; then
  echo "$(basename "$0"): no data folder (QUINTARVELLO_DATA)" >&2
  exit 1
fi
SIM="$QUINTARVELLO_DATA/sim"
mkdir -p "$SIM"
standin_log() {
  printf '%s %s\n' "$(basename "$0")" "$*" >> "$SIM/commands.log"
}
