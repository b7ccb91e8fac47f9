#!/usr/bin/env bash
# Checks (default) or applies (--fix) the repository's .clang-format on our C and C++ sources. Third-party code,
# generated data and build folders are left alone. Exit status 1 when a file would change.
#   scripts/check-format.sh [--fix] [file ...]   (no files: every tracked source)
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "check-format: $CLANG_FORMAT not found (apt-get install clang-format)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -v -E '^third_party/|_data\.inc$|PickupTable\.cpp$')
fi
if [ $fix -eq 1 ]; then
  "$CLANG_FORMAT" -i --style=file "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "check-format: $f is not formatted (scripts/check-format.sh --fix $f)"
    bad=$((bad + 1))
  fi
done
if [ $bad -gt 0 ]; then
  echo "check-format: $bad of ${#files[@]} files need formatting"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
