#!/bin/bash
# A private PostgreSQL cluster for tests and benchmarks; the system's own
# PostgreSQL service is neither used nor started.
#
#   postgres.sh start DIR   initdb in DIR/data, the server on a Unix socket in
#                           DIR/socket and on 127.0.0.1 at a free port, waits
#                           until it answers and writes DIR/env (export lines,
#                           to be sourced).
#   postgres.sh stop DIR    stops the server started for DIR (by its PID) and
#                           waits for it.
#
# The server refuses to run as root, so as root it runs as the postgres user
# of the Debian package (DIR is handed to it). Local socket connections are
# trusted; TCP connections need the password (scram-sha-256), which the env
# file names and a pgpass file in DIR holds.
set -euo pipefail

PG_BIN=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)}
SUPERUSER=ordenix
PASSWORD=ordenix-test-$RANDOM$RANDOM

die() { echo "postgres.sh: $*" >&2; exit 1; }

# shellcheck source=server-helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/server-helpers.sh"

as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}


start() {
  local dir=$1
  [[ -x "$PG_BIN/initdb" ]] || die "PostgreSQL is not installed (no initdb under /usr/lib/postgresql)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/data" "$dir/socket"
  [[ $(id -u) -eq 0 ]] && { open_parents "$dir" "database server"; chown postgres: "$dir/data" "$dir/socket"; }
  chmod 700 "$dir/data"
  chmod 755 "$dir/socket"
  printf '%s\n' "$PASSWORD" > "$dir/superuser-password"
  [[ $(id -u) -eq 0 ]] && chown postgres: "$dir/superuser-password"
  as_server "$PG_BIN/initdb" -D "$dir/data" -U "$SUPERUSER" --pwfile="$dir/superuser-password" \
      --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  local port
  port=$(free_port) || die "no free port"
  {
    echo "listen_addresses = '127.0.0.1'"
    echo "port = $port"
    echo "unix_socket_directories = '$dir/socket'"
    echo "max_connections = 200"
    echo "fsync = on"
    echo "logging_collector = off"
  } >> "$dir/data/postgresql.conf"
  as_server "$PG_BIN/postgres" -D "$dir/data" >"$dir/server.log" 2>&1 &
  local pid=$!
  echo "$pid" > "$dir/pid"
  for _ in $(seq 1 150); do
    if as_server "$PG_BIN/pg_isready" -q -h "$dir/socket" -p "$port" 2>/dev/null; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$dir/server.log" >&2; die "the server ended"; }
    sleep 0.1
  done
  as_server "$PG_BIN/pg_isready" -q -h "$dir/socket" -p "$port" || { cat "$dir/server.log" >&2; die "the server does not answer"; }
  # The server's own PID (runuser stands between this script and it).
  head -1 "$dir/data/postmaster.pid" > "$dir/pid"
  printf '127.0.0.1:%s:*:%s:%s\n' "$port" "$SUPERUSER" "$PASSWORD" > "$dir/pgpass"
  chmod 600 "$dir/pgpass"
  cat > "$dir/env" <<EOF
export ORDENIX_TEST_PG_SOCKET='$dir/socket'
export ORDENIX_TEST_PG_PORT='$port'
export ORDENIX_TEST_PG_USER='$SUPERUSER'
export ORDENIX_TEST_PG_PASSWORD='$PASSWORD'
export ORDENIX_TEST_PG_PASSFILE='$dir/pgpass'
export ORDENIX_TEST_PG_BIN='$PG_BIN'
EOF
}

stop() {
  local dir=$1
  [[ -f "$dir/pid" ]] || return 0
  local pid
  pid=$(cat "$dir/pid")
  # SIGINT: the fast shutdown (open sessions are ended, the cluster is left
  # consistent).
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
}

case "${1:-}" in
  start) start "${2:?folder}" ;;
  stop) stop "${2:?folder}" ;;
  *) die "usage: postgres.sh start|stop DIR" ;;
esac
