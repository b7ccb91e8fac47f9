#!/usr/bin/env bash
# Starts the application in host simulation. The unit's files live under $QUINTARVELLO_DATA (default ./run).
set -euo pipefail
BUILD="${1:-build}"
export QUINTARVELLO_DATA="${QUINTARVELLO_DATA:-$PWD/run}"
mkdir -p "$QUINTARVELLO_DATA"
echo "Data folder: $QUINTARVELLO_DATA (Ctrl-C to stop)"
exec "$BUILD/app/quintarvello"
