#!/usr/bin/env bash
# Starts the unit in host simulation, as the unit starts: the program runs as the launcher, which reads the
# simulated GPIO 40 and runs the installed application image (a copy of the built program) as its child; when
# the application ends (Ctrl-C, a crash), the launcher goes on in recovery mode (Ctrl-C again to stop).
# The unit's files live under $QUINTARVELLO_DATA (default ./run).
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
# Launcher input: 1 starts the application image (set it to 0 to try recovery mode).
[ -f "$QUINTARVELLO_DATA/sim/gpio/40" ] || echo 1 > "$QUINTARVELLO_DATA/sim/gpio/40"
# The installed application image is the program, put in place the way an update does.
install -m 0755 "$PROGRAM" "$QUINTARVELLO_DATA/home/app_run.new"
mv -f "$QUINTARVELLO_DATA/home/app_run.new" "$QUINTARVELLO_DATA/home/app_run"
echo "Data folder: $QUINTARVELLO_DATA (Ctrl-C to stop)"
unset APP_CALLED
exec "$PROGRAM"
