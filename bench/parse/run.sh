#!/bin/bash
# Builds and runs the parser benchmark and prints its figures.
#   bench/parse/run.sh [BUILD_DIR] [--check]
# BUILD_DIR defaults to build/ in the project folder; --check also runs the
# body rules literally (slow: many seconds) and compares the results.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$SRC/build}
shift || true
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target bench_parse -j2 >/dev/null
exec "$BUILD/bench_parse" "$@"
