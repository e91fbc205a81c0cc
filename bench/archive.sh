#!/bin/bash
# Archive benchmark: how fast `ordenix-server --headless --once` archives a
# large mailbox, next to the clients a user might pick instead.
#
# Starts a private Dovecot on 127.0.0.1, generates COUNT messages (mostly
# 2-20 KB, one in twenty multipart with a 100 KB-1 MB base64 attachment, a
# few uuencoded) and, for every contender in turn, fills the same mailbox
# with them, times the contender emptying it and checks that it did:
#   ordenix      ordenix-server --headless --once (rows parsed and stored,
#                synced, then the batch deleted), also at SMALL messages to
#                show that memory does not grow with the batch
#   reference    bench/archive/pop3_reference: pipelined RETR, then DELE
#   curl         curl pop3:// (retrieve all to files, then DELE all)
#   mpop         mpop delivering to a Maildir
#   fetchmail    fetchmail writing BSMTP to a file
# Prints seconds, messages/s, MB/s, peak RSS and the ratio to the reference.
#
# Environment: BUILD (build folder, default ./build), COUNT (10000),
# SMALL (1000), BENCH_USER (mailbox login, arch8). Needs root (Dovecot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
COUNT=${COUNT:-10000}
SMALL=${SMALL:-1000}
BENCH_USER=${BENCH_USER:-arch8}
PUT=$ROOT/tests/support/maildir-put.sh

die() { echo "archive.sh: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "must run as root (the test mail server switches users)"

# --- the peers: installed for the benchmark only, never by the project ---
missing=()
for tool in curl mpop fetchmail; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=(time)
if (( ${#missing[@]} )); then
  echo "Installing the benchmark's peers: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${missing[@]}" >/dev/null
fi

if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
fi
cmake --build "$BUILD" --target ordenix-server pop3_reference gen_mailbox -j2 >/dev/null

WORK=$(mktemp -d /tmp/ordenix-bench.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  "$ROOT/tests/support/dovecot.sh" stop "$WORK/dovecot" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/tests/support/dovecot.sh" start "$WORK/dovecot" >/dev/null
# shellcheck disable=SC1091
source "$WORK/dovecot/env"
HOST=$ORDENIX_TEST_POP3_HOST
PORT=$ORDENIX_TEST_POP3_PORT
PASSWORD=$ORDENIX_TEST_PASSWORD
export ORDENIX_CA_FILE=$ORDENIX_TEST_CA_FILE

# The same seed: the small batch is the first SMALL messages of the large one.
mkdir -p "$WORK/gen-large" "$WORK/gen-small"
read -r _ _ _ BYTES < <("$BUILD/gen_mailbox" "$WORK/gen-large" "$COUNT")
read -r _ _ _ SMALL_BYTES < <("$BUILD/gen_mailbox" "$WORK/gen-small" "$SMALL")
echo "Mailbox: $COUNT messages, $(awk -v b="$BYTES" 'BEGIN{printf "%.1f", b/1048576}') MB" >&2

fill() {
  "$PUT" --clear "$BENCH_USER"
  "$PUT" --dir "$BENCH_USER" "$1"
  sync
}

left_on_server() { "$PUT" --count "$BENCH_USER"; }

RESULTS=$WORK/results
: > "$RESULTS"

# run NAME MESSAGES BYTES CMD...: times CMD, records seconds and peak RSS.
run() {
  local name=$1 n=$2 bytes=$3
  shift 3
  local t0 t1
  t0=$(date +%s.%N)
  if ! /usr/bin/time -v -o "$WORK/time.$name" "$@" >"$WORK/out.$name" 2>&1; then
    cat "$WORK/out.$name" >&2
    die "$name failed"
  fi
  t1=$(date +%s.%N)
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.$name")
  local left
  left=$(left_on_server)
  [[ "$left" == 0 ]] || die "$name left $left messages on the server"
  echo "$name $n $bytes $t0 $t1 $rss" >> "$RESULTS"
}

# --- ordenix-server: settings, password file and a fresh archive ----------
ordenix_setup() {
  export HOME=$WORK/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
  mkdir -p "$XDG_CONFIG_HOME/ordenix"
  ARCHIVE=$WORK/cozarvo.mdb
  rm -f "$ARCHIVE" "$ARCHIVE-wal" "$ARCHIVE-shm"
  "$BUILD/ordenix-server" --create-archive "$ARCHIVE"
  printf '[InternetMailProperties]\nciPackedProperties="%s|%s|%s||10|%s"\n' \
    "$HOST" "$PORT" "$BENCH_USER" "$ARCHIVE" > "$XDG_CONFIG_HOME/ordenix/Ordenix Server.ini"
  ( umask 077; printf '%s' "$PASSWORD" > "$WORK/password" )
}

ordenix_rows() { sqlite3 "$ARCHIVE" "SELECT count(*) FROM Messages"; }

for pass in small large; do
  if [[ $pass == small ]]; then
    n=$SMALL; bytes=$SMALL_BYTES; src=$WORK/gen-small
  else
    n=$COUNT; bytes=$BYTES; src=$WORK/gen-large
  fi
  ordenix_setup
  fill "$src"
  echo "ordenix-server, $n messages..." >&2
  run "ordenix-$n" "$n" "$bytes" "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password"
  rows=$(ordenix_rows)
  [[ "$rows" == "$n" ]] || die "ordenix-server stored $rows rows of $n"
done

echo "reference..." >&2
fill "$WORK/gen-large"
run reference "$COUNT" "$BYTES" "$BUILD/pop3_reference" "$HOST" "$PORT" "$BENCH_USER" "$PASSWORD"

echo "curl..." >&2
fill "$WORK/gen-large"
mkdir -p "$WORK/curl"
cat > "$WORK/curl.sh" <<CURL
#!/bin/bash
set -e
curl -s -u "$BENCH_USER:$PASSWORD" "pop3://$HOST:$PORT/[1-$COUNT]" -o "$WORK/curl/#1"
curl -s -u "$BENCH_USER:$PASSWORD" "pop3://$HOST:$PORT/[1-$COUNT]" -X DELE -I >/dev/null
CURL
chmod 700 "$WORK/curl.sh"
run curl "$COUNT" "$BYTES" "$WORK/curl.sh"
[[ $(find "$WORK/curl" -type f | wc -l) == "$COUNT" ]] || die "curl did not store every message"

echo "mpop..." >&2
fill "$WORK/gen-large"
mkdir -p "$WORK/mpop/Maildir/new" "$WORK/mpop/Maildir/cur" "$WORK/mpop/Maildir/tmp"
cat > "$WORK/mpop/config" <<MPOP
account bench
host $HOST
port $PORT
user $BENCH_USER
password $PASSWORD
auth user
tls off
delivery maildir $WORK/mpop/Maildir
keep off
uidls_file $WORK/mpop/uidls
MPOP
chmod 600 "$WORK/mpop/config"
run mpop "$COUNT" "$BYTES" mpop -q -C "$WORK/mpop/config" bench
[[ $(find "$WORK/mpop/Maildir/new" -type f | wc -l) == "$COUNT" ]] || die "mpop did not store every message"

echo "fetchmail..." >&2
fill "$WORK/gen-large"
mkdir -p "$WORK/fetchmail"
cat > "$WORK/fetchmail/rc" <<FETCH
set no bouncemail
set no syslog
poll $HOST protocol pop3 port $PORT
  user "$BENCH_USER" password "$PASSWORD"
  nokeep fetchall no sslcertck sslproto ''
FETCH
chmod 600 "$WORK/fetchmail/rc"
run fetchmail "$COUNT" "$BYTES" env HOME="$WORK/fetchmail" fetchmail -s -f "$WORK/fetchmail/rc" \
  --bsmtp "$WORK/fetchmail/out.bsmtp"
[[ $(grep -c '^MAIL FROM' "$WORK/fetchmail/out.bsmtp") == "$COUNT" ]] || die "fetchmail did not store every message"

# --- the table -------------------------------------------------------------
echo
echo "Archive benchmark: $COUNT messages, $(awk -v b="$BYTES" 'BEGIN{printf "%.1f", b/1048576}') MB, $(nproc) cores"
awk '
  { name[NR]=$1; n[NR]=$2; b[NR]=$3; s[NR]=$5-$4; rss[NR]=$6
    if ($1 == "reference") ref = $2 / ($5-$4) }
  END {
    printf "%-16s %9s %10s %8s %13s %10s\n", "contender", "seconds", "msg/s", "MB/s", "peak RSS MB", "vs ref"
    for (i = 1; i <= NR; i++) {
      r = n[i] / s[i]
      printf "%-16s %9.2f %10.0f %8.1f %13.1f %9.2fx\n", name[i], s[i], r, b[i] / 1048576 / s[i], rss[i] / 1024, r / ref
    }
  }' "$RESULTS"
