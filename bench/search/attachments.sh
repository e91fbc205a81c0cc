#!/bin/bash
# Attachment figures: an archive of N generated messages (default 2,000),
# each with one PDF, DOCX or XLSX of 20 to 100 KB, imported into an archive
# made as --create-archive makes one; then the walk against listing the
# parts alone, the text with one and with two extraction children against
# extractText() in process, the sizes by table before and after the
# attachments are indexed, and --import with the indexing at its end
# against the rows alone. Every figure beside its reference from the same
# run (bench/search/bench_attachments.cpp says how each is taken).
#   bench/search/attachments.sh [BUILD_DIR] [N] [ROUNDS]
# ROUNDS (default 3): medians. The mail folder and the archives go to
# ${ORDENIX_BENCH_DIR:-/tmp/ordenix-attachments-bench}.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../../build}
N=${2:-2000}
ROUNDS=${3:-3}
DIR=${ORDENIX_BENCH_DIR:-/tmp/ordenix-attachments-bench}
mkdir -p "$DIR"
cmake --build "$BUILD" --target bench_attachments >/dev/null
echo "machine: $(nproc) cores (nproc); uptime:$(uptime)"
"$BUILD/bench_attachments" "$DIR" "$N" "$ROUNDS"
echo "uptime after:$(uptime)"
