#!/bin/bash
# Many writers, one PostgreSQL archive: WRITERS `ordenix-server --headless
# --once` processes started together, each emptying its own mailbox of a
# private Dovecot on 127.0.0.1 (the archive benchmark's mix from
# bench/archive/gen_mailbox, another seed per mailbox), all writing into ONE
# PostgreSQL database (a private cluster made by tests/support/postgres.sh
# for each run and stopped after it), next to the reference run: the same
# processes, each writing into its OWN SQLite file. Both runs talk to the
# same server with the same TLS setting (STLS offered unless TLS=no).
#
# Prints, for each mode, the wall time from the start of the first process
# to the end of the last, the aggregate messages/s and MB/s, the ratio
# PostgreSQL/SQLite, the largest peak RSS of one archiving process and the
# CPU time of all of them (/usr/bin/time -v), the database server's CPU time
# (its processes and the ended backends, from /proc) and its peak memory: the sum of the
# RSS of the cluster's processes (the postmaster and its children), sampled
# every SAMPLE_MS ms from /proc; beside it the sum of their PSS (shared
# pages, such as the shared buffers, counted once in all rather than once
# in every process that touched them).
#
# Every run must leave the mailboxes empty and the archive holding every
# message; the first run of each mode is then checked with --verify.
#
# Environment: BUILD (build folder, default ./build), COUNT (messages per
# mailbox, 1000), WRITERS (4), REPEAT (3, taking turns; the fastest run
# counts), MODES (default "postgres sqlite"; "sqlite-shared" adds the
# writers sharing ONE SQLite file; "postgres-nofsync" the PostgreSQL run on
# a cluster with fsync off: NOT durable, only the bound of what any way of
# committing rows without waiting for the disk could gain; "postgres-nosearch" the
# PostgreSQL run with the search index's trigger dropped after
# --create-archive: what keeping the index in the writer's transaction
# costs), TLS (yes), SAMPLE_MS (100), PG_URL
# (tcp: 127.0.0.1 with a password from a pgpass file, as a remote server
# would be reached; socket: the cluster's Unix socket). Needs root (Dovecot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
COUNT=${COUNT:-1000}
WRITERS=${WRITERS:-4}
REPEAT=${REPEAT:-3}
MODES=${MODES:-postgres sqlite}
TLS=${TLS:-yes}
SAMPLE_MS=${SAMPLE_MS:-100}
PG_URL=${PG_URL:-tcp}
SUPPORT=$ROOT/tests/support
PUT=$SUPPORT/maildir-put.sh

die() { echo "postgres/run.sh: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "must run as root (the test mail server switches users)"
[[ -x /usr/bin/time ]] || die "needs /usr/bin/time (Debian package time)"
command -v sqlite3 >/dev/null || die "needs the sqlite3 command-line tool (to count the reference's rows)"

[[ -f "$BUILD/CMakeCache.txt" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target ordenix-server gen_mailbox -j2 >/dev/null
BIN=$BUILD/ordenix-server

WORK=$(mktemp -d /tmp/ordenix-pg-bench.XXXXXX)
chmod 755 "$WORK"
DOVECOT_DIR=$WORK/dovecot
PG_DIR=""
SAMPLER=""
cleanup() {
  [[ -n "$SAMPLER" ]] && kill "$SAMPLER" 2>/dev/null
  [[ -n "$PG_DIR" ]] && "$SUPPORT/postgres.sh" stop "$PG_DIR" >/dev/null 2>&1
  "$SUPPORT/dovecot.sh" stop "$DOVECOT_DIR" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- the mail server and its mailboxes: one login per writer ----------------
USERS=()
for ((k = 1; k <= WRITERS; k++)); do USERS+=("bench$k"); done
ORDENIX_DOVECOT_USERS="${USERS[*]}" ORDENIX_DOVECOT_TLS=$TLS \
  "$SUPPORT/dovecot.sh" start "$DOVECOT_DIR" >/dev/null
# shellcheck disable=SC1091
source "$DOVECOT_DIR/env"
export ORDENIX_CA_FILE=$ORDENIX_TEST_CA_FILE

BYTES=0
for ((k = 1; k <= WRITERS; k++)); do
  mkdir -p "$WORK/gen-$k"
  read -r _ _ _ b < <("$BUILD/gen_mailbox" "$WORK/gen-$k" "$COUNT" "$k")
  BYTES=$((BYTES + b))
done
TOTAL=$((WRITERS * COUNT))
MB=$(awk -v b="$BYTES" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "Mailboxes: $WRITERS x $COUNT messages, $MB MB in all" >&2

fill() {
  local k
  for ((k = 1; k <= WRITERS; k++)); do
    "$PUT" --clear "${USERS[k - 1]}"
    "$PUT" --dir "${USERS[k - 1]}" "$WORK/gen-$k"
  done
  sync
}

# --- the writers: one folder each (settings, state, password file) ---------
# setup_writer K ARCHIVE
setup_writer() {
  local dir=$WORK/writer-$1
  rm -rf "$dir"
  mkdir -p "$dir/config/ordenix" "$dir/state" "$dir/data"
  local allow=""
  [[ "$TLS" == no ]] && allow=$'[Connection]\nAllowUnencryptedLogin=true\n'
  printf '[InternetMailProperties]\nciPackedProperties="%s|%s|%s||10|%s"\n%s' \
    "$ORDENIX_TEST_POP3_HOST" "$ORDENIX_TEST_POP3_PORT" "${USERS[$1 - 1]}" "$2" "$allow" \
    > "$dir/config/ordenix/Ordenix Server.ini"
  ( umask 077; printf '%s' "$ORDENIX_TEST_PASSWORD" > "$dir/password" )
}

writer_env() {
  local dir=$WORK/writer-$1
  echo "HOME=$dir" "XDG_CONFIG_HOME=$dir/config" "XDG_STATE_HOME=$dir/state" "XDG_DATA_HOME=$dir/data"
}

# --- the database server's memory, sampled from /proc -----------------------
# sample PID OUT: every SAMPLE_MS ms the sum of Rss and of Pss (kB) over PID
# and its children, until $WORK/sampling goes; then "peak_rss peak_pss" in OUT.
sample() {
  local pm=$1 out=$2 peak_rss=0 peak_pss=0 rss pss pid k v _ pause
  pause=$(awk -v m="$SAMPLE_MS" 'BEGIN { printf "%.3f", m / 1000 }')
  while [[ -e "$WORK/sampling" ]]; do
    rss=0 pss=0
    # shellcheck disable=SC2046
    for pid in "$pm" $(cat "/proc/$pm/task/$pm/children" 2>/dev/null); do
      while read -r k v _; do
        case $k in
          Rss:) rss=$((rss + v)) ;;
          Pss:) pss=$((pss + v)) ;;
        esac
      done 2>/dev/null < "/proc/$pid/smaps_rollup" || true
    done
    (( rss > peak_rss )) && peak_rss=$rss
    (( pss > peak_pss )) && peak_pss=$pss
    sleep "$pause"
  done
  echo "$peak_rss $peak_pss" > "$out"
}

# server_cpu_ticks PID: CPU ticks of PID, its live children and the children
# it has reaped (the backends of ended sessions).
server_cpu_ticks() {
  local pm=$1 pid total=0 f
  # shellcheck disable=SC2046
  for pid in "$pm" $(cat "/proc/$pm/task/$pm/children" 2>/dev/null); do
    # Fields after the command name: utime, stime, cutime, cstime are 14-17.
    f=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- $f
    total=$((total + ${12} + ${13} + ${14} + ${15}))
  done
  echo "$total"
}

# --- one run of a mode --------------------------------------------------------
PSQL=()
pg_start() {
  PG_DIR=$WORK/pg-$ROUND
  "$SUPPORT/postgres.sh" start "$PG_DIR" >/dev/null
  # shellcheck disable=SC1091
  source "$PG_DIR/env"
  export PGPASSFILE=$ORDENIX_TEST_PG_PASSFILE
  PSQL=("$ORDENIX_TEST_PG_BIN/psql" -X -q -At -h "$ORDENIX_TEST_PG_SOCKET" -p "$ORDENIX_TEST_PG_PORT"
        -U "$ORDENIX_TEST_PG_USER")
  "${PSQL[@]}" -d postgres -c "CREATE DATABASE bench"
  if [[ "$PG_URL" == socket ]]; then
    local folder
    folder=$(printf '%s' "$ORDENIX_TEST_PG_SOCKET" | sed 's,/,%2F,g')
    URL="postgresql://$ORDENIX_TEST_PG_USER@$folder:$ORDENIX_TEST_PG_PORT/bench"
  else
    URL="postgresql://$ORDENIX_TEST_PG_USER@127.0.0.1:$ORDENIX_TEST_PG_PORT/bench"
  fi
}

pg_stop() {
  "$SUPPORT/postgres.sh" stop "$PG_DIR" >/dev/null
  rm -rf "$PG_DIR"
  PG_DIR=""
}

# archive_of MODE K: what writer K archives into.
archive_of() {
  case $1 in
    postgres*) echo "$URL" ;;
    sqlite) echo "$WORK/writer-$2.mdb" ;;
    sqlite-shared) echo "$WORK/shared.mdb" ;;
  esac
}

rows_of() {   # MODE: rows of Messages in all its archives
  case $1 in
    postgres*) "${PSQL[@]}" -d bench -c "SELECT count(*) FROM Messages" ;;
    sqlite)
      local k n=0
      for ((k = 1; k <= WRITERS; k++)); do
        n=$((n + $(sqlite3 "$WORK/writer-$k.mdb" "SELECT count(*) FROM Messages")))
      done
      echo "$n" ;;
    sqlite-shared) sqlite3 "$WORK/shared.mdb" "SELECT count(*) FROM Messages" ;;
  esac
}

RESULTS=$WORK/results
: > "$RESULTS"
VERIFY_FAILED=()

run_mode() {
  local mode=$1 k
  rm -f "$WORK"/writer-*.mdb* "$WORK"/shared.mdb*
  [[ "$mode" == postgres* ]] && pg_start
  if [[ "$mode" == postgres-nofsync ]]; then
    "${PSQL[@]}" -d postgres -c "ALTER SYSTEM SET fsync = off" -c "SELECT pg_reload_conf()" >/dev/null
  fi
  for ((k = 1; k <= WRITERS; k++)); do
    setup_writer "$k" "$(archive_of "$mode" "$k")"
  done
  case $mode in
    postgres*) "$BIN" --create-archive "$URL" >/dev/null
               [[ "$mode" == postgres-nosearch ]] \
                 && "${PSQL[@]}" -d bench -c "DROP TRIGGER SearchMessagesChanged ON Messages" ;;
    sqlite) for ((k = 1; k <= WRITERS; k++)); do "$BIN" --create-archive "$WORK/writer-$k.mdb" >/dev/null; done ;;
    sqlite-shared) "$BIN" --create-archive "$WORK/shared.mdb" >/dev/null ;;
  esac
  fill
  if [[ "$mode" == postgres-nofsync ]]; then
    [[ $("${PSQL[@]}" -d bench -c "SHOW fsync") == off ]] || die "the cluster did not take fsync = off"
  fi

  local pm="" server_cpu0=0
  rm -f "$WORK/peak"
  if [[ "$mode" == postgres* ]]; then
    pm=$(head -1 "$PG_DIR/data/postmaster.pid")
    server_cpu0=$(server_cpu_ticks "$pm")
    touch "$WORK/sampling"
    sample "$pm" "$WORK/peak" &
    SAMPLER=$!
  fi

  local pids=() t0 t1
  t0=$(date +%s.%N)
  for ((k = 1; k <= WRITERS; k++)); do
    # shellcheck disable=SC2046
    env $(writer_env "$k") /usr/bin/time -v -o "$WORK/time.$k" \
      "$BIN" --headless --once --password-file "$WORK/writer-$k/password" \
      > "$WORK/out.$k" 2>&1 &
    pids+=($!)
  done
  local failed=0
  for ((k = 1; k <= WRITERS; k++)); do
    wait "${pids[k - 1]}" || { echo "writer $k ($mode) exited $?:" >&2; tail -20 "$WORK/out.$k" >&2; failed=1; }
  done
  t1=$(date +%s.%N)

  local peak_rss=0 peak_pss=0 server_cpu=0
  if [[ -n "$pm" ]]; then
    server_cpu=$(server_cpu_ticks "$pm")
    server_cpu=$(awk -v t="$server_cpu" -v s="$server_cpu0" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (t - s) / hz }')
  fi
  if [[ -n "$SAMPLER" ]]; then
    rm -f "$WORK/sampling"
    wait "$SAMPLER" || true
    SAMPLER=""
    read -r peak_rss peak_pss < "$WORK/peak"
  fi
  (( failed == 0 )) || die "$mode: a writer failed"
  for ((k = 1; k <= WRITERS; k++)); do
    local left
    left=$("$PUT" --count "${USERS[k - 1]}")
    [[ "$left" == 0 ]] || die "$mode: writer $k left $left messages on the server"
  done
  local rows
  rows=$(rows_of "$mode")
  [[ "$rows" == "$TOTAL" ]] || die "$mode: $rows rows in the archive, $TOTAL delivered"
  if (( ROUND == 1 )); then
    local archives=() a
    case $mode in
      postgres*) archives=("$URL") ;;
      sqlite) for ((k = 1; k <= WRITERS; k++)); do archives+=("$WORK/writer-$k.mdb"); done ;;
      sqlite-shared) archives=("$WORK/shared.mdb") ;;
    esac
    for a in "${archives[@]}"; do
      # A broken archive is reported with the figures, not hidden by them.
      if ! "$BIN" --verify "$a" > "$WORK/verify.out" 2>&1; then
        echo "  $mode: --verify $a FAILED:" >&2
        sed 's/^/    /' "$WORK/verify.out" | tail -15 >&2
        VERIFY_FAILED+=("$mode")
      fi
    done
  fi
  [[ "$mode" == postgres* ]] && pg_stop

  local secs client_rss client_cpu
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  client_rss=$(cat "$WORK"/time.* | awk -F': ' '/Maximum resident set size/ { if ($2 > m) m = $2 } END { print m }')
  client_cpu=$(cat "$WORK"/time.* | awk -F': ' '/User time|System time/ { c += $2 } END { printf "%.1f", c }')
  echo "  $mode run $ROUND: $secs s, $(awk -v n="$TOTAL" -v s="$secs" 'BEGIN { printf "%.0f", n / s }') msg/s$(
    [[ "$mode" == postgres* ]] && awk -v r="$peak_rss" -v p="$peak_pss" -v c="$server_cpu" 'BEGIN { printf ", server peak RSS %.0f MB (PSS %.0f MB), server CPU %s s", r / 1024, p / 1024, c }'), writers' CPU $client_cpu s" >&2
  echo "$mode $secs $peak_rss $peak_pss $client_rss $client_cpu $server_cpu" >> "$RESULTS"
}

for ((ROUND = 1; ROUND <= REPEAT; ROUND++)); do
  echo "--- round $ROUND of $REPEAT ---" >&2
  for mode in $MODES; do
    run_mode "$mode"
  done
done

# --- the table ---------------------------------------------------------------
echo
echo "$WRITERS writers at once, $COUNT messages each ($TOTAL in all, $MB MB), TLS=$TLS, best of $REPEAT; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v n="$TOTAL" -v bytes="$BYTES" '
  function median(m,   k, j, v, a, c) {
    c = runs[m]
    for (k = 1; k <= c; k++) a[k] = t[m, k]
    for (k = 2; k <= c; k++) { v = a[k]; for (j = k - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  { if (!($1 in best)) order[++count] = $1
    t[$1, ++runs[$1]] = $2
    if (!($1 in best) || $2 < best[$1]) best[$1] = $2
    if ($3 > rss[$1]) rss[$1] = $3
    if ($4 > pss[$1]) pss[$1] = $4
    if ($5 > crss[$1]) crss[$1] = $5
    if (!($1 in ccpu) || $2 <= best[$1]) { ccpu[$1] = $6; scpu[$1] = $7 } }
  END {
    printf "%-17s %8s %8s %7s %9s %15s %14s %13s %14s %14s\n", "mode", "seconds", "msg/s", "MB/s", "median s", "writer peak MB", "writers CPU s", "server CPU s", "server RSS MB", "server PSS MB"
    for (i = 1; i <= count; i++) {
      m = order[i]
      server = (m ~ /^postgres/)
      printf "%-17s %8.2f %8.0f %7.1f %9.2f %15.0f %14.1f %13s %14s %14s\n", m, best[m], n / best[m], bytes / 1048576 / best[m], median(m), crss[m] / 1024,
        ccpu[m], server ? scpu[m] : "-", server ? sprintf("%.0f", rss[m] / 1024) : "-", server ? sprintf("%.0f", pss[m] / 1024) : "-"
    }
    if (("postgres" in best) && ("sqlite" in best))
      printf "\nPostgreSQL / SQLite (messages/s): %.2f (fastest runs), %.2f (medians)\n", best["sqlite"] / best["postgres"], median("sqlite") / median("postgres")
  }' "$RESULTS"
if (( ${#VERIFY_FAILED[@]} )); then
  echo "--verify FAILED after the first run of: ${VERIFY_FAILED[*]} (see above)"
else
  echo "--verify: every archive of the first round intact"
fi
