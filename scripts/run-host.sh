#!/usr/bin/env bash
# Starts the unit in host simulation, as the unit starts: the program runs as the launcher, which reads the
# simulated GPIO 40 and runs the installed application image (a copy of the built program) as its child; when
# the application ends (Ctrl-C, a crash), the launcher goes on in recovery mode (Ctrl-C again to stop).
# The unit's files live under $QUINTARVELLO_DATA (default ./run).
set -euo pipefail
BUILD="${1:-build}"
export QUINTARVELLO_DATA="${QUINTARVELLO_DATA:-$PWD/run}"
mkdir -p "$QUINTARVELLO_DATA/home" "$QUINTARVELLO_DATA/sim/gpio"
# Launcher input: 1 starts the application image (set it to 0 to try recovery mode).
[ -f "$QUINTARVELLO_DATA/sim/gpio/40" ] || echo 1 > "$QUINTARVELLO_DATA/sim/gpio/40"
# The installed application image is the program just built, put in place the way an update does.
install -m 0755 "$BUILD/app/quintarvello" "$QUINTARVELLO_DATA/home/app_run.new"
mv -f "$QUINTARVELLO_DATA/home/app_run.new" "$QUINTARVELLO_DATA/home/app_run"
echo "Data folder: $QUINTARVELLO_DATA (Ctrl-C to stop)"
unset APP_CALLED
exec "$BUILD/app/quintarvello"
