#!/usr/bin/env bash
# Installs what the unit's cross build (make target) and its emulated tests need on a Debian 12 host: the
# aarch64 cross compiler, the user-mode emulator, and the arm64 development packages of every library the
# program and its tests link, beside the host's through multiarch. Only what is missing.
set -euo pipefail

ARCH=arm64
HOST_PACKAGES=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user)
TARGET_PACKAGES=(
  libasound2-dev libglib2.0-dev libbluetooth-dev zlib1g-dev libsndfile1-dev libsodium-dev libpng-dev
  libgtest-dev libgmock-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${HOST_PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${TARGET_PACKAGES[@]}"; do installed "$p:$ARCH" || missing+=("$p:$ARCH"); done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
  echo "Adding the $ARCH architecture (multiarch)"
  $SUDO dpkg --add-architecture "$ARCH"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
# The arm64 libraries must have the same versions as their host twins, so those are brought up to date too.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
