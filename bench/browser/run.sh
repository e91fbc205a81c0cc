#!/bin/bash
# Message details window on a big archive: prints the time to open the window,
# the time to move to the last row, and the process's peak memory.
#   bench/browser/run.sh [BUILD_DIR] [ROWS]
# The archive is generated once (about 1 GB for 200,000 rows) and kept in
# ${ORDENIX_BENCH_DIR:-/tmp/ordenix-bench} for later runs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../../build}
ROWS=${2:-200000}
DIR=${ORDENIX_BENCH_DIR:-/tmp/ordenix-bench}
ARCHIVE=$DIR/browser-$ROWS.db
mkdir -p "$DIR"
cmake --build "$BUILD" --target bench_browser >/dev/null
export QT_QPA_PLATFORM=offscreen
"$BUILD/bench_browser" --generate "$ARCHIVE" "$ROWS"
# Run 1 starts cold: the archive's pages are dropped from the page cache
# first (this file only).
dd if="$ARCHIVE" iflag=nocache count=0 status=none 2>/dev/null || true
for run in cold warm warm; do
  echo "--- $run"
  "$BUILD/bench_browser" --measure "$ARCHIVE"
done
