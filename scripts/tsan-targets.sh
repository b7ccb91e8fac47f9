#!/usr/bin/env bash
# The test programs that hold concurrency suites (tests named *Concurrent* or *Threads*): the ThreadSanitizer
# build compiles only these.
cd "$(dirname "$0")/.."
for f in $(find tests -name CMakeLists.txt | sort); do
  d=$(dirname "$f")
  n=$(grep -o 'qv_test_folder([a-z_0-9]*' "$f" | sed 's/qv_test_folder(//')
  [ -n "$n" ] || continue
  if grep -qE 'TEST(_F|_P)?\([A-Za-z0-9_]*, *[A-Za-z0-9_]*(Concurrent|Threads)|TEST(_F|_P)?\([A-Za-z0-9_]*(Concurrent|Threads)' "$d"/*.cpp 2>/dev/null; then echo "test_$n"; fi
done | sort -u | tr '\n' ' '
