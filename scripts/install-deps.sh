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
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
bash "$(dirname "$0")/fetch-fonts.sh"
