#!/usr/bin/env bash
# The soak: runs the unit as `make run` starts it (scripts/run-host.sh), on the clock-paced silent codec that wakes
# the audio thread for every cycle as the unit's converter does ("silent-rt"), for
# SOAK_SECONDS (600 by default) in a fresh data folder, with the costliest PRO chain set through the remote
# protocol and a bounded protocol traffic on a loopback address of its own; then reports the audio thread's mean
# and longest cycle, the overruns of every real-time thread and the CPU time of every thread
# (scripts/soak-client.py). Beside it, the stall probe (tools/stallprobe) sleeps and wakes at the cycle's pace on a
# processor the unit does not use, doing no work, and reports how often the machine woke it too late: the part of
# the unit's overruns that the machine makes. The unit's log stays in the data folder.
set -euo pipefail
BUILD="${1:-build}"
SOAK_SECONDS="${SOAK_SECONDS:-600}"
MODEL="${SOAK_MODEL:-$PWD/tests/data/nam/wavenet-standard.nam}"
[ -f "$MODEL" ] || { echo "soak: no model file $MODEL (set SOAK_MODEL)" >&2; exit 1; }
DATA="$(mktemp -d "${TMPDIR:-/tmp}/qv-soak-XXXXXX")"
export QUINTARVELLO_DATA="$DATA"
# A loopback address of its own, so that other units on this machine keep 127.0.0.1:8080.
export QUINTARVELLO_LISTEN="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
export QUINTARVELLO_AUDIO=silent-rt
LOG="$DATA/unit.log"
echo "soak: $SOAK_SECONDS s, data folder $DATA, protocol on $QUINTARVELLO_LISTEN:8080, log $LOG"
setsid bash scripts/run-host.sh "$BUILD" > "$LOG" 2>&1 < /dev/null &
UNIT=$!
stop_unit() {
  # The launcher goes on in recovery mode after its application ends: the whole session is stopped.
  kill -INT -- "-$UNIT" 2> /dev/null || true
  sleep 2
  kill -KILL -- "-$UNIT" 2> /dev/null || true
}
trap stop_unit EXIT
PROBE="$BUILD/tools/stallprobe/qv-stall-probe"
PROBE_PID=""
if [ -x "$PROBE" ]; then
  # The unit's real-time threads are pinned to processors 0 to 3; the probe takes the last one when there are more.
  PROBE_CPU=""
  if [ "$(nproc)" -gt 4 ]; then PROBE_CPU=$(($(nproc) - 1)); fi
  "$PROBE" "$SOAK_SECONDS" $PROBE_CPU > "$DATA/stall-probe.txt" 2>&1 &
  PROBE_PID=$!
fi
scripts/soak-client.py --data "$DATA" --address "$QUINTARVELLO_LISTEN" --seconds "$SOAK_SECONDS" \
  --log "$LOG" --model "$MODEL"
if [ -n "$PROBE_PID" ]; then
  wait "$PROBE_PID" || true
  cat "$DATA/stall-probe.txt"
fi
