#!/bin/bash
# Runs the whole suite with the services it needs; test.sh calls it inside a
# private D-Bus session (dbus-run-session). Starts gnome-keyring (Secret
# Service), a private Dovecot on 127.0.0.1 (password logins), the test
# authorization server (oauth-server.py) with a second Dovecot that takes its
# access tokens (XOAUTH2, OAUTHBEARER), and a private PostgreSQL cluster
# (Unix socket and 127.0.0.1); runs ctest, stops them.
set -uo pipefail
BUILD=${1:?build folder}
HERE=$(cd "$(dirname "$0")" && pwd)

STATE=$(mktemp -d /tmp/ordenix-test.XXXXXX)
chmod 755 "$STATE"
export ORDENIX_TEST_STATE=$STATE

# An isolated home for the suite: settings, keyrings and the runtime folder.
export HOME=$STATE/home
export XDG_CONFIG_HOME=$HOME/.config
export XDG_DATA_HOME=$HOME/.local/share
export XDG_RUNTIME_DIR=$STATE/run
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY || true

KEYRING_PID=
OAUTH_PID=
stop_pid() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  # The two Dovecots take seconds each to stop: side by side.
  "$HERE/dovecot.sh" stop "$STATE/dovecot-oauth" >/dev/null 2>&1 &
  local second=$!
  "$HERE/dovecot.sh" stop "$STATE/dovecot" >/dev/null 2>&1 || true
  wait "$second"
  [[ -n "$OAUTH_PID" ]] && stop_pid "$OAUTH_PID"
  "$HERE/postgres.sh" stop "$STATE/postgres" >/dev/null 2>&1 || true
  [[ -n "$KEYRING_PID" ]] && kill "$KEYRING_PID" 2>/dev/null
  rm -rf "$STATE"
}
trap cleanup EXIT

# Secret Service: gnome-keyring, unlocked with a throw-away password.
printf 'ordenix-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$STATE/keyring.log" 2>&1 &
KEYRING_PID=$!
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
    export ORDENIX_TEST_KEYRING=1
    break
  fi
  sleep 0.1
done
if [[ -z "${ORDENIX_TEST_KEYRING:-}" ]]; then
  echo "gnome-keyring did not come up:" >&2
  cat "$STATE/keyring.log" >&2
  exit 1
fi

# The test authorization server; it comes up while Dovecot starts. Its
# first line is "PORT n".
mkdir -p "$STATE/oauth"
python3 -B "$HERE/oauth-server.py" --port 0 >"$STATE/oauth/port" 2>"$STATE/oauth/server.log" &
OAUTH_PID=$!

# Dovecot: writes the variables the tests read (ports, user, CA, mailbox).
if ! "$HERE/dovecot.sh" start "$STATE/dovecot"; then
  echo "Dovecot did not start" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$STATE/dovecot/env"

OAUTH_PORT=
for _ in $(seq 1 100); do
  OAUTH_PORT=$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$STATE/oauth/port")
  [[ -n "$OAUTH_PORT" ]] && break
  kill -0 "$OAUTH_PID" 2>/dev/null || break
  sleep 0.05
done
if [[ -z "$OAUTH_PORT" ]]; then
  echo "oauth-server.py did not start:" >&2
  cat "$STATE/oauth/server.log" >&2
  exit 1
fi
export ORDENIX_TEST_OAUTH_PORT=$OAUTH_PORT
export ORDENIX_TEST_OAUTH_URL=http://127.0.0.1:$OAUTH_PORT
export ORDENIX_TEST_OAUTH_CLIENT_ID=ordenix-test

# The second Dovecot: access tokens checked at the authorization server,
# the first one's certificate (ORDENIX_TEST_CA_FILE trusts both), Maildirs
# of its own; its env names are ORDENIX_TEST_OAUTH_*.
if ! ORDENIX_DOVECOT_OAUTH2_URL=$ORDENIX_TEST_OAUTH_URL ORDENIX_DOVECOT_SSL_DIR=$STATE/dovecot/ssl \
     "$HERE/dovecot.sh" start "$STATE/dovecot-oauth"; then
  echo "the OAuth 2.0 Dovecot did not start" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$STATE/dovecot-oauth/env"

# PostgreSQL: a private cluster (the archive's second engine).
if ! "$HERE/postgres.sh" start "$STATE/postgres"; then
  echo "PostgreSQL did not start" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$STATE/postgres/env"
export PGPASSFILE=$ORDENIX_TEST_PG_PASSFILE

cd "$BUILD"
# shellcheck disable=SC2086
ctest --output-on-failure --timeout 600 -j2 ${CTEST_ARGS:-}
