#!/bin/bash
# Archive benchmark: how fast `ordenix-server --headless --once` archives a
# large mailbox, next to the clients a user might pick instead.
#
# Generates COUNT messages (mostly 2-20 KB, one in twenty multipart with a
# 100 KB-1 MB base64 attachment, a few uuencoded) and, for every contender in
# turn, fills the same mailbox of a private Dovecot on 127.0.0.1 with them,
# times the contender emptying it and checks that it did:
#   ordenix      ordenix-server --headless --once (rows parsed and stored,
#                synced, then the batch deleted), also at SMALL messages to
#                show that memory does not grow with the batch; over plain
#                POP3 also into an archive made by the sqlite3 command-line
#                tool (same Messages table, the journal mode that tool
#                leaves: ordenix-N-sqlite3), and the rerun after a failed
#                check that had stored half of the mailbox (killed with -9
#                there; ordenix-N-rerun: only the other half is retrieved)
#   ordenix-oauth  (tls round only) ordenix-server signing in with OAuth 2.0:
#                the same COUNT messages for the same login on a second
#                Dovecot whose passdb asks the test authorization server
#                (tests/support/oauth-server.py) about each access token,
#                over STLS with the first Dovecot's certificate (the same
#                TLS). One --authorize --token-file before the timed runs
#                (the browser is curl following the redirects); each timed
#                run is `--headless --once --token-file`, a new process, so
#                it makes one refresh round trip to the token endpoint and
#                logs in with AUTH. Printed beside ordenix (the password over
#                the first Dovecot's STLS), with the ratio oauth/password,
#                the token endpoint's counts, and then the lines of
#                bench/archive/oauth_tokens: AccessTokens::obtain timed
#                TOKEN_CALLS times with the access token kept and as many
#                times after forget() (a refresh each), with the token
#                client's requests
#   reference    bench/archive/pop3_reference: pipelined RETR, then DELE
#   curl         curl pop3:// (retrieve all to files, then DELE all)
#   mpop         mpop delivering to a Maildir
#   fetchmail    fetchmail writing BSMTP to a file
# Prints seconds, messages/s, MB/s, peak RSS and the ratio to the reference
# over the same transport.
#
# Two rounds, one per transport (TRANSPORTS):
#   plain  a server without TLS: every contender, all over plain POP3, the
#          way the peers are set up here
#   tls    a server that offers STLS: ordenix-server as it runs by default
#          (it upgrades whenever STLS is offered), with a password and with
#          OAuth 2.0, and the reference with --stls. The server's TLS work (Dovecot's login process relays and
#          encrypts every byte) runs on the same cores as the client.
#
# Each contender runs REPEAT times on a refilled mailbox, taking turns with
# the others; the fastest run counts (the machine is shared, so the slower
# runs measure the neighbours).
#
# Then, over plain POP3, ordenix-server and the reference each take one
# message of LARGE_MB (default 300) MB of plain text lines, the worst case for
# memory (nothing is cut out of the body), and one of as many MB of random
# base64 lines, which hardly compresses (its original is nearly as large as
# the message): the lines after the table give ordenix-server's peak RSS as a
# multiple of the message's size, next to the bound it is held to (3 times
# the message plus 64 MB) and the reference's.
#
# Environment: BUILD (build folder, default ./build), COUNT (10000),
# SMALL (1000), REPEAT (3), BENCH_USER (mailbox login, arch8), CONTENDERS
# (which to run, default "ordenix ordenix-oauth reference curl mpop
# fetchmail"), TRANSPORTS (default "plain tls"), TOKEN_CALLS (oauth_tokens'
# calls of each kind, 100). Needs root (Dovecot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
COUNT=${COUNT:-10000}
SMALL=${SMALL:-1000}
LARGE_MB=${LARGE_MB:-300}
REPEAT=${REPEAT:-3}
BENCH_USER=${BENCH_USER:-arch8}
CONTENDERS=${CONTENDERS:-ordenix ordenix-oauth reference curl mpop fetchmail}
TRANSPORTS=${TRANSPORTS:-plain tls}
TOKEN_CALLS=${TOKEN_CALLS:-100}
wanted() { [[ " $CONTENDERS " == *" $1 "* ]]; }
# The contender a run's name belongs to: ordenix-oauth-N+tls to
# ordenix-oauth, ordenix-N+tls to ordenix, reference+tls to reference.
contender_of() {
  case "$1" in
    ordenix-oauth*) echo ordenix-oauth ;;
    *) echo "${1%%[-+]*}" ;;
  esac
}
# The OAuth 2.0 contender runs over TLS only (its Dovecot takes tokens over
# TLS only).
oauth_wanted() { wanted ordenix-oauth && [[ " $TRANSPORTS " == *" tls "* ]]; }
PUT=$ROOT/tests/support/maildir-put.sh

die() { echo "archive.sh: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "must run as root (the test mail server switches users)"

# --- the peers: installed for the benchmark only, never by the project ---
missing=()
for tool in curl mpop fetchmail; do
  wanted "$tool" || continue
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=(time)
# The OAuth 2.0 sign-in's browser: xdg-open runs BROWSER, a curl.
if oauth_wanted; then
  command -v curl >/dev/null 2>&1 || missing+=(curl)
  command -v xdg-open >/dev/null 2>&1 || missing+=(xdg-utils)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
fi
# The reference's TLS mode is built against OpenSSL.
[[ " $TRANSPORTS " == *" tls "* && ! -f /usr/include/openssl/ssl.h ]] && missing+=(libssl-dev)
if (( ${#missing[@]} )); then
  echo "Installing the benchmark's peers: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${missing[@]}" >/dev/null
fi

if [[ ! -f "$BUILD/CMakeCache.txt" || " ${missing[*]} " == *" libssl-dev "* ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
fi
TARGETS=(ordenix-server pop3_reference gen_mailbox)
oauth_wanted && TARGETS+=(oauth_tokens)
cmake --build "$BUILD" --target "${TARGETS[@]}" -j2 >/dev/null

WORK=$(mktemp -d /tmp/ordenix-bench.XXXXXX)
chmod 755 "$WORK"
SERVER=""
OAUTH_SERVER=""   # the OAuth 2.0 Dovecot's folder
OAUTH_PID=""      # the test authorization server
stop_pid() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  [[ -n "$OAUTH_SERVER" ]] && "$ROOT/tests/support/dovecot.sh" stop "$OAUTH_SERVER" >/dev/null 2>&1
  [[ -n "$OAUTH_PID" ]] && stop_pid "$OAUTH_PID"
  [[ -n "$SERVER" ]] && "$ROOT/tests/support/dovecot.sh" stop "$SERVER" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# start_server plain|tls: a fresh private Dovecot, with or without TLS.
start_server() {
  [[ -n "$SERVER" ]] && "$ROOT/tests/support/dovecot.sh" stop "$SERVER" >/dev/null
  SERVER=$WORK/dovecot-$1
  local tls=yes
  [[ "$1" == plain ]] && tls=no
  ORDENIX_DOVECOT_TLS=$tls "$ROOT/tests/support/dovecot.sh" start "$SERVER" >/dev/null
  # shellcheck disable=SC1091
  source "$SERVER/env"
  HOST=$ORDENIX_TEST_POP3_HOST
  PORT=$ORDENIX_TEST_POP3_PORT
  PASSWORD=$ORDENIX_TEST_PASSWORD
  export ORDENIX_CA_FILE=$ORDENIX_TEST_CA_FILE
}

# start_oauth: the test authorization server (its tokens are BENCH_USER's)
# and, beside the tls round's Dovecot, a second one that takes its access
# tokens, with the first one's certificate. Stopped by cleanup.
start_oauth() {
  mkdir -p "$WORK/oauth"
  python3 -B "$ROOT/tests/support/oauth-server.py" --port 0 --login "$BENCH_USER" \
    >"$WORK/oauth/port" 2>"$WORK/oauth/server.log" &
  OAUTH_PID=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$WORK/oauth/port")
    [[ -n "$port" ]] && break
    kill -0 "$OAUTH_PID" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$port" ]] || { cat "$WORK/oauth/server.log" >&2; die "oauth-server.py did not start"; }
  OAUTH_URL=http://127.0.0.1:$port
  OAUTH_SERVER=$WORK/dovecot-oauth
  ORDENIX_DOVECOT_OAUTH2_URL=$OAUTH_URL ORDENIX_DOVECOT_SSL_DIR=$SERVER/ssl \
    "$ROOT/tests/support/dovecot.sh" start "$OAUTH_SERVER" >/dev/null
  # shellcheck disable=SC1091
  source "$OAUTH_SERVER/env"
  [[ "$ORDENIX_TEST_OAUTH_CA_FILE" == "$ORDENIX_CA_FILE" ]] || die "the OAuth 2.0 Dovecot has another certificate"
}

# A count of the authorization server's calls (GET /admin/stats: no token).
oauth_stat() {
  curl -s "$OAUTH_URL/admin/stats" | python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], 0))' "$1"
}

# The same seed: the small batch is the first SMALL messages of the large one.
mkdir -p "$WORK/gen-large" "$WORK/gen-small"
read -r _ _ _ BYTES < <("$BUILD/gen_mailbox" "$WORK/gen-large" "$COUNT")
read -r _ _ _ SMALL_BYTES < <("$BUILD/gen_mailbox" "$WORK/gen-small" "$SMALL")
echo "Mailbox: $COUNT messages, $(awk -v b="$BYTES" 'BEGIN{printf "%.1f", b/1048576}') MB" >&2

# The Maildirs filled: the password Dovecot's, or the OAuth 2.0 one's while
# that contender runs.
maildir_root() { echo "${MAILDIR_ROOT:-$ORDENIX_TEST_MAILDIR_ROOT}"; }

fill() {
  "$PUT" --root "$(maildir_root)" --clear "$BENCH_USER"
  "$PUT" --root "$(maildir_root)" --dir "$BENCH_USER" "$1"
  sync
}

left_on_server() { "$PUT" --root "$(maildir_root)" --count "$BENCH_USER"; }

RESULTS=$WORK/results
: > "$RESULTS"

# run NAME MESSAGES BYTES SOURCE CMD...: fills the mailbox from SOURCE, runs
# PREPARE (a shell function, may be ":") and times CMD once; fails unless CMD
# emptied the mailbox and CHECK (a shell function) accepts what it stored.
# Every run is recorded; the table takes each contender's fastest time and
# largest peak RSS.
run() {
  local name=$1 n=$2 bytes=$3 src=$4
  shift 4
  wanted "$(contender_of "$name")" || return 0
  "$PREPARE"
  [[ "${SKIP_FILL:-0}" == 1 ]] || fill "$src"
  local t0 t1
  t0=$(date +%s.%N)
  if ! /usr/bin/time -v -o "$WORK/time.$name" "$@" >"$WORK/out.$name" 2>&1; then
    cat "$WORK/out.$name" >&2
    die "$name failed"
  fi
  t1=$(date +%s.%N)
  local left
  left=$(left_on_server)
  [[ "$left" == 0 ]] || die "$name left $left messages on the server"
  "$CHECK" "$n" || die "$name did not store every message"
  local secs rss cpu
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b - a}')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.$name")
  cpu=$(awk -F': ' '/User time|System time/ {t += $2} END {printf "%.2f", t}' "$WORK/time.$name")
  echo "  $name run $ROUND: $secs s, CPU $cpu s, peak RSS $((rss / 1024)) MB" >&2
  echo "$name $n $bytes $secs $rss" >> "$RESULTS"
}

# --- ordenix-server: settings, password file and a fresh archive ----------
ordenix_setup() {
  export HOME=$WORK/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
  mkdir -p "$XDG_CONFIG_HOME/ordenix"
  ARCHIVE=$WORK/cozarvo.mdb
  rm -f "$ARCHIVE" "$ARCHIVE-wal" "$ARCHIVE-shm"
  "$BUILD/ordenix-server" --create-archive "$ARCHIVE"
  # The plain round's server offers no TLS: the login without it is allowed
  # (where STLS is offered the program upgrades all the same).
  printf '[InternetMailProperties]\nciPackedProperties="%s|%s|%s||10|%s"\n[Connection]\nAllowUnencryptedLogin=true\n' \
    "$HOST" "$PORT" "$BENCH_USER" "$ARCHIVE" > "$XDG_CONFIG_HOME/ordenix/Ordenix Server.ini"
  ( umask 077; printf '%s' "$PASSWORD" > "$WORK/password" )
}

ordenix_check() { [[ $(sqlite3 "$ARCHIVE" "SELECT count(*) FROM Messages") == "$1" ]]; }

# The archive made by another tool: the sqlite3 command-line tool, the same
# Messages table, its default journal mode (DELETE).
ordenix_sqlite3_setup() {
  ordenix_setup
  rm -f "$ARCHIVE" "$ARCHIVE-wal" "$ARCHIVE-shm"
  sqlite3 "$ARCHIVE" "CREATE TABLE Messages (ID INTEGER PRIMARY KEY AUTOINCREMENT, MailTo TEXT,
    MailFrom TEXT, MailCC TEXT, Subject TEXT, MessageHeader TEXT, Category TEXT, DomainTo TEXT,
    DomainFrom TEXT, MessageBody TEXT, MessageRecvDate TEXT, MessageSendDate TEXT,
    ReturnPath TEXT, Attachment TEXT, RecvDate TEXT)"
  [[ $(sqlite3 "$ARCHIVE" "PRAGMA journal_mode") == delete ]] || die "sqlite3 made an archive not in DELETE mode"
}

# A failed check first: the whole mailbox, the program killed with -9 once it
# has stored half of it. The timed run is the next check.
ordenix_half_prepare() {
  ordenix_setup
  fill "$WORK/gen-large"
  local half=$((COUNT / 2)) pid seen
  "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password" > "$WORK/half.out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    seen=$(grep -c '^Message from ' "$WORK/half.out" || true)
    if (( seen >= half )); then
      kill -9 "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.02
  done
  wait "$pid" 2>/dev/null || true
  echo "  before the rerun: $(sqlite3 "$ARCHIVE" 'SELECT count(*) FROM Messages') of $COUNT archived, $(left_on_server) on the server" >&2
}

run_ordenix() {
  PREPARE=ordenix_setup CHECK=ordenix_check
  echo "ordenix-server$1, $SMALL messages..." >&2
  run "ordenix-$SMALL$1" "$SMALL" "$SMALL_BYTES" "$WORK/gen-small" \
    "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password"
  echo "ordenix-server$1, $COUNT messages..." >&2
  run "ordenix-$COUNT$1" "$COUNT" "$BYTES" "$WORK/gen-large" \
    "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password"
  [[ -z "$1" ]] || return 0
  echo "ordenix-server, $COUNT messages, archive made by sqlite3..." >&2
  PREPARE=ordenix_sqlite3_setup CHECK=ordenix_check
  run "ordenix-$COUNT-sqlite3" "$COUNT" "$BYTES" "$WORK/gen-large" \
    "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password"
  echo "ordenix-server, $COUNT messages, rerun after a failure with half archived..." >&2
  PREPARE=ordenix_half_prepare CHECK=ordenix_check SKIP_FILL=1
  run "ordenix-$COUNT-rerun" "$COUNT" "$BYTES" "$WORK/gen-large" \
    "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password"
  SKIP_FILL=0
}

# --- ordenix-server signing in with OAuth 2.0 (tls round) -----------------
# The account on the OAuth 2.0 Dovecot: the same login, a fresh archive, the
# [OAuth2] group of a custom provider (the mechanism chosen from CAPA).
ordenix_oauth_setup() {
  ordenix_setup
  printf '[InternetMailProperties]\nciPackedProperties="%s|%s|%s||10|%s"\n' \
    "$ORDENIX_TEST_OAUTH_POP3_HOST" "$ORDENIX_TEST_OAUTH_POP3_PORT" "$BENCH_USER" "$ARCHIVE" \
    > "$XDG_CONFIG_HOME/ordenix/Ordenix Server.ini"
  printf '[OAuth2]\nProvider=custom\nClientId=ordenix-test\nAuthorizationUrl=%s/authorize\nTokenUrl=%s/token\nDeviceAuthorizationUrl=%s/device_authorization\nScope=pop3 offline\n' \
    "$OAUTH_URL" "$OAUTH_URL" "$OAUTH_URL" >> "$XDG_CONFIG_HOME/ordenix/Ordenix Server.ini"
}

# One browser sign-in before the timed runs: the refresh token goes to the
# token file, which every run then reads and rewrites (rotation).
ordenix_oauth_authorize() {
  ordenix_oauth_setup
  TOKEN_FILE=$WORK/token.json
  rm -f "$TOKEN_FILE"
  cat > "$WORK/browser" <<'BROWSER'
#!/bin/sh
exec curl -s -o /dev/null -L "$1"
BROWSER
  chmod 700 "$WORK/browser"
  echo "ordenix-server --authorize (OAuth 2.0, once)..." >&2
  if ! env -u DISPLAY -u WAYLAND_DISPLAY BROWSER="$WORK/browser" \
       "$BUILD/ordenix-server" --authorize --token-file "$TOKEN_FILE" > "$WORK/authorize.out" 2>&1; then
    cat "$WORK/authorize.out" >&2
    die "the OAuth 2.0 sign-in failed"
  fi
  OAUTH_REFRESH_BEFORE=$(oauth_stat token.refresh_token)
  OAUTH_INTROSPECT_BEFORE=$(oauth_stat introspect)
  OAUTH_RUNS=0
}

run_ordenix_oauth() {
  wanted ordenix-oauth || return 0
  PREPARE=ordenix_oauth_setup CHECK=ordenix_check MAILDIR_ROOT=$ORDENIX_TEST_OAUTH_MAILDIR_ROOT
  echo "ordenix-server$1 signing in with OAuth 2.0, $COUNT messages..." >&2
  run "ordenix-oauth-$COUNT$1" "$COUNT" "$BYTES" "$WORK/gen-large" \
    "$BUILD/ordenix-server" --headless --once --token-file "$TOKEN_FILE"
  MAILDIR_ROOT=""
  OAUTH_RUNS=$((OAUTH_RUNS + 1))
}

# run_reference SUFFIX [--stls CAFILE]
run_reference() {
  local suffix=$1
  shift
  echo "reference$suffix..." >&2
  PREPARE=: CHECK=:
  run "reference$suffix" "$COUNT" "$BYTES" "$WORK/gen-large" \
    "$BUILD/pop3_reference" "$@" "$HOST" "$PORT" "$BENCH_USER" "$PASSWORD"
}

run_peers() {
  echo "curl..." >&2
  curl_prepare() { rm -rf "$WORK/curl"; mkdir -p "$WORK/curl/out"; }
  curl_check() { [[ $(find "$WORK/curl/out" -type f | wc -l) == "$1" ]]; }
  cat > "$WORK/curl.sh" <<CURL
#!/bin/bash
set -e
curl -s -u "$BENCH_USER:$PASSWORD" "pop3://$HOST:$PORT/[1-$COUNT]" -o "$WORK/curl/out/#1"
curl -s -u "$BENCH_USER:$PASSWORD" "pop3://$HOST:$PORT/[1-$COUNT]" -X DELE -I >/dev/null
CURL
  chmod 700 "$WORK/curl.sh"
  PREPARE=curl_prepare CHECK=curl_check
  run curl "$COUNT" "$BYTES" "$WORK/gen-large" "$WORK/curl.sh"

  echo "mpop..." >&2
  mpop_prepare() {
    rm -rf "$WORK/mpop"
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
  }
  mpop_check() { [[ $(find "$WORK/mpop/Maildir/new" -type f | wc -l) == "$1" ]]; }
  PREPARE=mpop_prepare CHECK=mpop_check
  run mpop "$COUNT" "$BYTES" "$WORK/gen-large" mpop -q -C "$WORK/mpop/config" bench

  echo "fetchmail..." >&2
  fetchmail_prepare() {
    rm -rf "$WORK/fetchmail"
    mkdir -p "$WORK/fetchmail"
    cat > "$WORK/fetchmail/rc" <<FETCH
set no bouncemail
set no syslog
poll $HOST protocol pop3 port $PORT
  user "$BENCH_USER" password "$PASSWORD"
  nokeep fetchall no sslcertck sslproto ''
FETCH
    chmod 600 "$WORK/fetchmail/rc"
  }
  fetchmail_check() { [[ $(grep -c '^MAIL FROM' "$WORK/fetchmail/out.bsmtp") == "$1" ]]; }
  PREPARE=fetchmail_prepare CHECK=fetchmail_check
  run fetchmail "$COUNT" "$BYTES" "$WORK/gen-large" env HOME="$WORK/fetchmail" fetchmail -s \
    -f "$WORK/fetchmail/rc" --bsmtp "$WORK/fetchmail/out.bsmtp"
}

# One message of LARGE_MB MB: a short header and plain text lines (text),
# or random base64 lines (random).
make_large() {
  rm -rf "$WORK/gen-one"
  mkdir -p "$WORK/gen-one"
  {
    printf 'From: Large Sender <large@example.org>\r\nTo: archive@example.org\r\n'
    printf 'Subject: one large message\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\n\r\n'
    if [[ $1 == random ]]; then
      head -c $((LARGE_MB * 1048576 / 78 * 57)) /dev/urandom | base64 -w 76 | sed 's/$/\r/'
    else
      # yes ends on SIGPIPE once head has enough: that is no failure.
      { yes 'a line of plain text in a very large message, repeated to fill it up' || true; } \
        | head -c $((LARGE_MB * 1048576)) | sed 's/$/\r/'
    fi
  } > "$WORK/gen-one/1.eml"
  LARGE_BYTES=$(stat -c %s "$WORK/gen-one/1.eml")
}

run_large() {
  (( LARGE_MB > 0 )) || return 0
  local kind suffix
  for kind in text random; do
    suffix=""
    [[ $kind == random ]] && suffix="-random"
    make_large "$kind"
    echo "one message of $LARGE_MB MB ($kind)..." >&2
    PREPARE=ordenix_setup CHECK=ordenix_check
    # Over the default largest message (256 MB): the limit is raised for it.
    run "ordenix-large$suffix" 1 "$LARGE_BYTES" "$WORK/gen-one" \
      env ORDENIX_MAX_MESSAGE_MB=$((LARGE_MB * 2)) \
      "$BUILD/ordenix-server" --headless --once --password-file "$WORK/password"
    PREPARE=: CHECK=:
    run "reference-large$suffix" 1 "$LARGE_BYTES" "$WORK/gen-one" \
      "$BUILD/pop3_reference" "$HOST" "$PORT" "$BENCH_USER" "$PASSWORD"
  done
  rm -rf "$WORK/gen-one"
  mv "$RESULTS" "$RESULTS.all"
  grep -v -- '-large[-a-z]* ' "$RESULTS.all" > "$RESULTS" || true
  grep -- '-large[-a-z]* ' "$RESULTS.all" > "$WORK/large" || true
}

# The repetitions take turns (every contender once, then again), so that a
# slow spell of the machine falls on all of them rather than on one.
for transport in $TRANSPORTS; do
  start_server "$transport"
  if [[ "$transport" == tls ]] && oauth_wanted; then
    start_oauth
    ordenix_oauth_authorize
  fi
  for ((ROUND = 1; ROUND <= REPEAT; ROUND++)); do
    echo "--- $transport POP3, round $ROUND of $REPEAT ---" >&2
    if [[ "$transport" == plain ]]; then
      (( ROUND == 1 )) && run_large
      run_ordenix ""
      run_reference ""
      run_peers
    else
      run_ordenix "+tls"
      run_ordenix_oauth "+tls"
      run_reference "+tls" --stls "$ORDENIX_CA_FILE"
    fi
  done
done

# The token endpoint's and the introspection's calls during the timed runs,
# then the access token's own figures.
if [[ -n "$OAUTH_PID" ]]; then
  OAUTH_REFRESHES=$(( $(oauth_stat token.refresh_token) - OAUTH_REFRESH_BEFORE ))
  OAUTH_INTROSPECTIONS=$(( $(oauth_stat introspect) - OAUTH_INTROSPECT_BEFORE ))
  echo "oauth_tokens, $TOKEN_CALLS calls of each kind..." >&2
  "$BUILD/oauth_tokens" "$OAUTH_URL" "$TOKEN_CALLS" > "$WORK/oauth_tokens.out" \
    || die "oauth_tokens failed"
fi

# --- the table -------------------------------------------------------------
echo
echo "Archive benchmark: $COUNT messages, $(awk -v b="$BYTES" 'BEGIN{printf "%.1f", b/1048576}') MB, $(nproc) cores, best of $REPEAT, load $(cut -d' ' -f1-3 /proc/loadavg)"
# Each row is compared with the reference over its own transport: a name
# ending in +tls ran against the server with TLS.
# "seconds" and "msg/s" are of the fastest run, "median s" of all runs;
# "vs ref" compares the fastest runs, "median vs ref" the medians.
awk '
  function median(c,   k, j, v, m, a) {
    m = runs[c]
    for (k = 1; k <= m; k++) a[k] = t[c, k]
    for (k = 2; k <= m; k++) { v = a[k]; for (j = k - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  { if (!($1 in best)) { order[++count] = $1; n[$1] = $2; b[$1] = $3; best[$1] = $4; rss[$1] = $5 }
    t[$1, ++runs[$1]] = $4
    if ($4 < best[$1]) best[$1] = $4
    if ($5 > rss[$1]) rss[$1] = $5 }
  END {
    for (i = 1; i <= count; i++) med[order[i]] = median(order[i])
    split("plain tls", kinds, " ")
    for (k in kinds) {
      r = (kinds[k] == "tls") ? "reference+tls" : "reference"
      ref[kinds[k]] = (r in best) ? n[r] / best[r] : 0
      refmed[kinds[k]] = (r in best) ? n[r] / med[r] : 0
    }
    printf "%-24s %-9s %8s %8s %7s %12s %8s %9s %14s\n", "contender", "transport", "seconds", "msg/s", "MB/s", "peak RSS MB", "vs ref", "median s", "median vs ref"
    for (i = 1; i <= count; i++) {
      c = order[i]
      kind = (c ~ /[+]tls$/) ? "tls" : "plain"
      r = n[c] / best[c]
      printf "%-24s %-9s %8.2f %8.0f %7.1f %12.1f %8s %9.2f %14s\n", c, kind, best[c], r, b[c] / 1048576 / best[c], rss[c] / 1024, ref[kind] ? sprintf("%.2fx", r / ref[kind]) : "-", med[c], refmed[kind] ? sprintf("%.2fx", n[c] / med[c] / refmed[kind]) : "-"
    }
  }' "$RESULTS"
if [[ -n "$OAUTH_PID" ]]; then
  echo
  # Fastest against fastest and median against median, as in the table.
  awk -v count="$COUNT" '
    function median(c,   k, j, v, m, a) {
      m = runs[c]
      for (k = 1; k <= m; k++) a[k] = t[c, k]
      for (k = 2; k <= m; k++) { v = a[k]; for (j = k - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      return (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    { t[$1, ++runs[$1]] = $4; if (!($1 in best) || $4 < best[$1]) best[$1] = $4 }
    END {
      o = "ordenix-oauth-" count "+tls"; p = "ordenix-" count "+tls"
      if (!(o in best) || !(p in best)) exit
      printf "OAuth 2.0 against the password, %d messages over STLS (same TLS, same certificate): %s %.2f s, %s %.2f s: oauth/password %.3fx fastest, %.3fx median (%.2f s against %.2f s)\n", count, o, best[o], p, best[p], best[o] / best[p], median(o) / median(p), median(o), median(p)
    }' "$RESULTS"
  echo "Token endpoint during the $OAUTH_RUNS timed OAuth 2.0 runs: $OAUTH_REFRESHES refreshes; the OAuth 2.0 Dovecot's introspections: $OAUTH_INTROSPECTIONS"
  cat "$WORK/oauth_tokens.out"
fi
if [[ -s "$WORK/large" ]]; then
  echo
  for kind in "" -random; do
    awk -v kind="$kind" '
      $1 == "ordenix-large" kind { rss = $5 / 1024; bytes = $3 / 1048576 }
      $1 == "reference-large" kind { ref = $5 / 1024 }
      END {
        if (!bytes) exit
        what = (kind == "") ? "plain text" : "random base64"
        printf "One message of %.0f MB of %s (plain POP3): ordenix-server peak RSS %.0f MB = %.2fx the message (bound: 3x + 64 MB = %.0f MB, %s); reference %.0f MB (%.2fx the message)\n", bytes, what, rss, rss / bytes, 3 * bytes + 64, (rss <= 3 * bytes + 64) ? "met" : "NOT met", ref, ref / bytes
      }' "$WORK/large"
  done
fi
