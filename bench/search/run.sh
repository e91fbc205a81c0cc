#!/bin/bash
# Search benchmark: a big archive of generated messages inserted with plain
# SQL, its index (build time, size against the table), the row insert rate
# with and without the index's triggers, the time to the first 50 hits of
# typical queries, the two ways of finding part of an address, and the same
# queries side by side with notmuch over the same messages as a Maildir.
#   bench/search/run.sh [BUILD_DIR] [ROWS] [SUBSET]
# ROWS (default 1,000,000) go into the big archive; the first SUBSET
# (default 100,000) also into a small archive and a Maildir for notmuch.
# Everything generated stays in ${ORDENIX_BENCH_DIR:-/tmp/ordenix-search-bench}
# and is reused by later runs. notmuch is installed here when missing (root).
#
# Then the first search after NEW rows (default 40,000) with the catch-up
# left to it and after the background catch-up of a check, next to a later
# search, a writer beside that catch-up, and the import of NEW generated
# messages (bench/archive's gen_mailbox, as bench/transfer) without the
# index, with it caught up after each batch and at the end as --import does
# (IMPORT_ROUNDS rounds, default 3, medians), each with its first search.
# NEW=0 skips both.
#
# With PG_ROWS set (e.g. PG_ROWS=1000000), the same messages (the first
# PG_ROWS) also go into a PostgreSQL archive in a private cluster started
# for the run (tests/support/postgres.sh in $DIR/pg, made anew each time and
# stopped at the end): load and index times, sizes, row inserts with and
# without the trigger (PG_INSERTS a round, default 2000, a commit per row),
# and the same queries timed beside the big SQLite archive. PG_ONLY=1 skips
# the SQLite-only parts (inserts, address indexes, notmuch).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../../build}
ROWS=${2:-1000000}
SUB=${3:-100000}
DIR=${ORDENIX_BENCH_DIR:-/tmp/ordenix-search-bench}
RUNS=${RUNS:-9}
INSERTS=${INSERTS:-5000}
PG_ROWS=${PG_ROWS:-}
PG_ONLY=${PG_ONLY:-}
PG_INSERTS=${PG_INSERTS:-2000}
NEW=${NEW:-40000}
IMPORT_ROUNDS=${IMPORT_ROUNDS:-3}
ROOT=$(cd "$HERE/../.." && pwd)
mkdir -p "$DIR"
cmake --build "$BUILD" --target bench_search >/dev/null
B=$BUILD/bench_search
BIG=$DIR/archive-$ROWS.db
SMALL=$DIR/archive-$SUB.db
MAILDIR=$DIR/maildir-$SUB

section() { printf '\n=== %s\n' "$*"; }
ms_now() { date +%s%N; }

# Median wall time in ms of a command over N runs (after one warm-up run).
median_ms() {
  local n=$1; shift
  "$@" >/dev/null 2>&1 || true
  local times=()
  for _ in $(seq "$n"); do
    local t0; t0=$(ms_now)
    "$@" >/dev/null 2>&1 || true
    times+=($(( ($(ms_now) - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}

section "archives"
if [ ! -f "$BIG.ready" ]; then
  rm -f "$BIG" "$BIG"-*
  "$B" generate "$BIG" 0 "$ROWS"
  "$B" index "$BIG"
  touch "$BIG.ready"
else
  echo "reusing $BIG"
  "$B" sizes "$BIG"
fi
if [ ! -f "$SMALL.ready" ]; then
  rm -rf "$SMALL" "$SMALL"-* "$MAILDIR"
  "$B" generate "$SMALL" 0 "$SUB" "$MAILDIR"
  "$B" index "$SMALL"
  touch "$SMALL.ready"
else
  echo "reusing $SMALL"
fi

median_of() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
read -r RARE ADDR < <("$B" words)
QUERIES=("$RARE" "the" "report" "from:$ADDR" '"terms of the agreement"' 'after:2015-03-01 before:2015-04-01')
NOTMUCH=("$RARE" "the" "report" "from:$ADDR" '"terms of the agreement"' 'date:2015-03-01..2015-03-31')
MORE=("from:${ADDR%%@*}@" "report from:${ADDR%%@*}@" "meeting has:attachment" "-the")

if [ -z "$PG_ONLY" ]; then
section "row inserts into the big archive (WAL, synchronous NORMAL, a commit per row as the archive pass does)"
next=$(sqlite3 "$BIG" "SELECT MAX(ID) FROM Messages")
for round in 1 2 3; do
  "$B" insert "$BIG" "$next" "$INSERTS" bare | tee -a "$DIR/inserts.txt"
  next=$((next + INSERTS))
  "$B" insert "$BIG" "$next" "$INSERTS" | tee -a "$DIR/inserts.txt"
  next=$((next + INSERTS))
done
without=$(tail -6 "$DIR/inserts.txt" | grep 'without triggers' | awk '{print $(NF-1)}' | median_of)
with=$(tail -6 "$DIR/inserts.txt" | grep 'with triggers' | awk '{print $(NF-1)}' | median_of)
awk -v w="$without" -v t="$with" 'BEGIN {printf "median rows/s: without triggers %d, with triggers %d, with/without %.2f\n", w, t, t / w}'
"$B" insert "$BIG" "$next" "$INSERTS" batch bare
next=$((next + INSERTS))
"$B" insert "$BIG" "$next" "$INSERTS" batch
next=$((next + INSERTS))
echo "first search after the inserts (indexes the $((8 * INSERTS)) new rows first):"
"$B" query "$BIG" 0 zanzibarite | tail -1

fi

if [ "$NEW" -gt 0 ]; then
section "the first search after $NEW new rows (on a copy of the $SUB-row archive), median of $RUNS later ones"
"$B" firstsearch "$SMALL" "$DIR/first-search.db" "$NEW" "$RUNS" report
rm -f "$DIR/first-search.db"*

section "import of $NEW generated messages: the index left to the first search, caught up after each batch, at the end (--import)"
cmake --build "$BUILD" --target gen_mailbox >/dev/null
MD=$DIR/maildir-import-$NEW
if [ ! -f "$MD.ready" ]; then
  rm -rf "$MD"
  mkdir -p "$MD/cur" "$MD/new" "$MD/tmp"
  "$BUILD/gen_mailbox" "$MD/cur" "$NEW" >/dev/null
  touch "$MD.ready"
fi
: > "$DIR/import.txt"
for round in $(seq "$IMPORT_ROUNDS"); do
  for mode in none asitgoes atend; do
    "$B" import "$DIR/import.db" "$MD" "$mode" report | tee -a "$DIR/import.txt"
  done
done
rm -f "$DIR/import.db"*
for mode in none asitgoes atend; do
  grep "^import $mode " "$DIR/import.txt" | awk '{print $6}' | median_of > "$DIR/import-$mode.s"
  grep "^import $mode " "$DIR/import.txt" | sed 's/.*first search *//' | awk '{print $1}' | median_of > "$DIR/first-$mode.ms"
done
awk -v n="$(cat "$DIR/import-none.s")" -v g="$(cat "$DIR/import-asitgoes.s")" -v e="$(cat "$DIR/import-atend.s")" \
    -v fn="$(cat "$DIR/first-none.ms")" -v fg="$(cat "$DIR/first-asitgoes.ms")" -v fe="$(cat "$DIR/first-atend.ms")" \
  'BEGIN {printf "median import s: without index %.2f, after each batch %.2f (%.2f), at the end %.2f (%.2f);" \
          " first search ms: %.1f, %.1f, %.1f\n", n, g, g / n, e, e / n, fn, fg, fe}'
fi

section "queries on the big archive, time to the first 50 hits, median of $RUNS"
"$B" query "$BIG" "$RUNS" "${QUERIES[@]}" "${MORE[@]}"
"$B" sizes "$BIG"

if [ -n "$PG_ROWS" ]; then
  PGDIR=$DIR/pg
  PGSH=$ROOT/tests/support/postgres.sh
  section "PostgreSQL archive of $PG_ROWS rows (private cluster in $PGDIR)"
  "$PGSH" stop "$PGDIR"
  rm -rf "$PGDIR"
  "$PGSH" start "$PGDIR"
  trap '"$PGSH" stop "$PGDIR"' EXIT
  # shellcheck disable=SC1091
  source "$PGDIR/env"
  export PGPASSFILE=$ORDENIX_TEST_PG_PASSFILE
  "$ORDENIX_TEST_PG_BIN/psql" -qX -h "$ORDENIX_TEST_PG_SOCKET" -p "$ORDENIX_TEST_PG_PORT" \
    -U "$ORDENIX_TEST_PG_USER" -d postgres -c "CREATE DATABASE bench"
  URL=postgresql://$ORDENIX_TEST_PG_USER@127.0.0.1:$ORDENIX_TEST_PG_PORT/bench
  "$B" generate "$URL" 0 "$PG_ROWS"
  "$B" index "$URL"
  echo "row inserts (a commit per row, synchronous_commit on):"
  pgnext=$PG_ROWS
  : > "$DIR/pg-inserts.txt"
  for round in 1 2 3; do
    "$B" insert "$URL" "$pgnext" "$PG_INSERTS" bare | tee -a "$DIR/pg-inserts.txt"
    pgnext=$((pgnext + PG_INSERTS))
    "$B" insert "$URL" "$pgnext" "$PG_INSERTS" | tee -a "$DIR/pg-inserts.txt"
    pgnext=$((pgnext + PG_INSERTS))
  done
  without=$(grep 'without trigger' "$DIR/pg-inserts.txt" | awk '{print $(NF-1)}' | median_of)
  with=$(grep 'with trigger' "$DIR/pg-inserts.txt" | awk '{print $(NF-1)}' | median_of)
  awk -v w="$without" -v t="$with" 'BEGIN {printf "median rows/s: without trigger %d, with trigger %d, with/without %.2f\n", w, t, t / w}'
  section "queries on the PostgreSQL archive, time to the first 50 hits, median of $RUNS"
  "$B" query "$URL" "$RUNS" "${QUERIES[@]}" "${MORE[@]}"
  "$B" sizes "$URL"
  section "the same queries side by side: SQLite ($ROWS rows) and PostgreSQL ($PG_ROWS rows), median of $RUNS"
  "$B" compare "$BIG" "$URL" "$RUNS" "${QUERIES[@]}" "${MORE[@]}"
  "$PGSH" stop "$PGDIR"
  trap - EXIT
fi
[ -n "$PG_ONLY" ] && exit 0

section "part of an address: words of the address vs a trigram index, on the $SUB-row archive"
"$B" addresses "$SMALL" "$RUNS"

section "side by side with notmuch on the $SUB-message subset"
if ! command -v notmuch >/dev/null; then
  apt-get install -y notmuch >/dev/null
fi
NMCONF=$DIR/notmuch-config
cat > "$NMCONF" <<EOF
[database]
path=$MAILDIR
[user]
name=Bench
primary_email=bench@corvane.invalid
[new]
tags=
ignore=
[search]
exclude_tags=
[maildir]
synchronize_flags=false
EOF
export NOTMUCH_CONFIG=$NMCONF
if [ ! -d "$MAILDIR/.notmuch" ]; then
  t0=$(ms_now)
  notmuch new --quiet
  echo "notmuch new: $(( ($(ms_now) - t0) / 1000000 )) ms for $SUB messages"
fi
echo "notmuch index size: $(du -sm "$MAILDIR/.notmuch" | cut -f1) MB; Maildir $(du -sm --exclude=.notmuch "$MAILDIR" | cut -f1) MB"
"$B" sizes "$SMALL"
echo "in-process times on the subset archive:"
"$B" query "$SMALL" "$RUNS" "${QUERIES[@]}"
printf '\n%-44s %14s %14s %8s\n' "query (whole process, median of $RUNS)" "ordenix ms" "notmuch ms" "ratio"
for i in "${!QUERIES[@]}"; do
  ours=$(median_ms "$RUNS" "$B" search "$SMALL" "${QUERIES[$i]}")
  theirs=$(median_ms "$RUNS" notmuch search --limit=50 --sort=newest-first "${NOTMUCH[$i]}")
  hits_ours=$( ("$B" search "$SMALL" "${QUERIES[$i]}" || true) | wc -l)
  hits_theirs=$( (notmuch search --limit=50 --sort=newest-first "${NOTMUCH[$i]}" || true) | wc -l)
  printf '%-44s %9s (%2d) %9s (%2d) %8.2f\n' "${QUERIES[$i]}" "$ours" "$hits_ours" "$theirs" "$hits_theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print (b > 0 ? a / b : 0)}')"
done
