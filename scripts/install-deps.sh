#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need; only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang
  libasound2-dev libglib2.0-dev libbluetooth-dev zlib1g-dev
  libconcurrentqueue-dev libeigen3-dev nlohmann-json3-dev
  libsndfile1-dev libsodium-dev libfreetype-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev
  python3 python3-dbusmock dbus clang-format
)

# One dpkg-query for all of them (every `make` runs this, and a call per package costs seconds): the packages it
# says are installed; one it does not know, or knows only as removed, is missing. It ends with status 1 when it
# knows one of them not at all, and says so on stderr: neither is an error here.
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '/ install ok installed$/ { printf "%s ", $1 }' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

# npm fetches the outline fonts of the display once (scripts/fetch-fonts.sh).
if ! command -v npm >/dev/null; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  bash "$(dirname "$0")/fetch-fonts.sh"
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# apt-get as root (its messages in English, so that a held lock is recognised). While another program holds the
# package manager's lock (on a fresh machine the system's own updates often do), waits for it as a person would:
# says so, tries again every 5 s, and says so again each minute. Any other failure ends the script as it came.
apt_get() {
  local err status said=0 waited=0
  err="$(mktemp)"
  while true; do
    status=0
    $SUDO env LC_ALL=C apt-get "$@" 2> "$err" || status=$?
    if [ "$status" -eq 0 ] || ! grep -qE "Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock" "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$status"
    fi
    if [ $((waited % 60)) -eq 0 ]; then
      if [ "$said" -eq 0 ]; then
        echo "Another program holds the package manager's lock ($(grep -m 1 -E "Could not get lock|Unable to" "$err" |
          sed 's/^E: //')); waiting until it is done, trying again every 5 s (Ctrl-C stops)." >&2
        said=1
      else
        echo "Still waiting for the package manager's lock after ${waited} s." >&2
      fi
    fi
    sleep 5
    waited=$((waited + 5))
  done
}
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
bash "$(dirname "$0")/fetch-fonts.sh"
