#!/bin/bash
# The window during a check of a large batch (offscreen): how long its event
# loop is held at most, and which thread syncs the archive to disk.
#
# Fills a mailbox of a private Dovecot on 127.0.0.1 with COUNT generated
# messages (bench/archive/gen_mailbox), makes a fresh archive and runs one
# check through the real window (bench_window, the Update button) twice:
#   1. as it is: the event loop's longest gap (a 1 ms timer on the window's
#      thread), the check's time;
#   2. under strace -f (fdatasync, fsync, with the files named and the time
#      each took), refilled: every sync of the archive or its write-ahead
#      log, by the main thread (TID = PID) or by another one.
# Prints both. Environment: BUILD (build folder, default ./build), COUNT
# (3000), BENCH_USER (arch8). Needs root (Dovecot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
COUNT=${COUNT:-3000}
BENCH_USER=${BENCH_USER:-arch8}
PUT=$ROOT/tests/support/maildir-put.sh

die() { echo "window/run.sh: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "must run as root (the test mail server switches users)"
command -v strace >/dev/null || die "strace is not installed"

cmake --build "$BUILD" --target bench_window gen_mailbox ordenix-server >/dev/null

WORK=$(mktemp -d /tmp/ordenix-window.XXXXXX)
chmod 755 "$WORK"
SERVER=$WORK/dovecot
cleanup() {
  "$ROOT/tests/support/dovecot.sh" stop "$SERVER" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ORDENIX_DOVECOT_TLS=no "$ROOT/tests/support/dovecot.sh" start "$SERVER" >/dev/null
# shellcheck disable=SC1091
source "$SERVER/env"

mkdir -p "$WORK/gen"
read -r _ _ _ BYTES < <("$BUILD/gen_mailbox" "$WORK/gen" "$COUNT")
echo "Mailbox: $COUNT messages, $(awk -v b="$BYTES" 'BEGIN{printf "%.1f", b/1048576}') MB"

export HOME=$WORK/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
export QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME/ordenix"
ARCHIVE=$WORK/archive.mdb
( umask 077; printf '%s' "$ORDENIX_TEST_PASSWORD" > "$WORK/password" )

# fresh: an empty archive, the settings and a full mailbox.
fresh() {
  rm -f "$ARCHIVE" "$ARCHIVE-wal" "$ARCHIVE-shm"
  "$BUILD/ordenix-server" --create-archive "$ARCHIVE" >/dev/null
  printf '[InternetMailProperties]\nciPackedProperties="%s|%s|%s||60|%s"\n[Connection]\nAllowUnencryptedLogin=true\n' \
    "$ORDENIX_TEST_POP3_HOST" "$ORDENIX_TEST_POP3_PORT" "$BENCH_USER" "$ARCHIVE" \
    > "$XDG_CONFIG_HOME/ordenix/Ordenix Server.ini"
  "$PUT" --clear "$BENCH_USER"
  "$PUT" --dir "$BENCH_USER" "$WORK/gen"
  sync
}

check_result() {
  local stored left
  stored=$(sqlite3 "$ARCHIVE" "SELECT count(*) FROM Messages")
  left=$("$PUT" --count "$BENCH_USER")
  echo "  archived $stored of $COUNT, $left left on the server"
}

echo "1. the window as it is"
fresh
"$BUILD/bench_window" --password-file "$WORK/password" > "$WORK/run1.out" 2> "$WORK/run1.err" \
  || { cat "$WORK/run1.err" >&2; cat "$WORK/run1.out"; die "the check did not complete"; }
sed 's/^/  /' "$WORK/run1.out"
check_result

echo "2. under strace: who syncs the archive"
fresh
strace -f -qq -y -T --seccomp-bpf -e trace=fdatasync,fsync -o "$WORK/strace.txt" \
  "$BUILD/bench_window" --password-file "$WORK/password" > "$WORK/run2.out" 2> "$WORK/run2.err" \
  || { cat "$WORK/run2.err" >&2; cat "$WORK/run2.out"; die "the check did not complete under strace"; }
grep -E '^(pid|check)' "$WORK/run2.out" | sed 's/^/  /'
check_result
MAIN=$(awk '/^pid/ {print $2}' "$WORK/run2.out")
# Lines: "TID fdatasync(FD</path>) = 0 <seconds>"; only the archive's files
# count. Per thread, call and file: how many, their total and longest time.
awk -v main="$MAIN" -v archive="$ARCHIVE" '
  $2 ~ /^(fdatasync|fsync)\(/ && index($0, "<" archive) {
    call = $2; sub(/\(.*/, "", call)
    file = $0; sub(/^[^<]*</, "", file); sub(/>.*/, "", file)
    t = $NF; gsub(/[<>]/, "", t)
    who = ($1 == main) ? "main thread" : "thread " $1
    k = who " " call " " file
    n[k]++; total[k] += t; if (t > longest[k]) longest[k] = t
  }
  END {
    if (length(n) == 0) print "  no sync of the archive seen"
    for (k in n) printf "  %s: %d, %.1f ms in all, longest %.1f ms\n", k, n[k], total[k] * 1000, longest[k] * 1000
  }' "$WORK/strace.txt" | sort
