#!/bin/bash
# Runs the whole suite with the services it needs; test.sh calls it inside a
# private D-Bus session (dbus-run-session). Starts gnome-keyring (Secret
# Service), a private Dovecot on 127.0.0.1 and a private PostgreSQL cluster
# (Unix socket and 127.0.0.1), runs ctest, stops them.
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
cleanup() {
  "$HERE/dovecot.sh" stop "$STATE/dovecot" >/dev/null 2>&1 || true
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

# Dovecot: writes the variables the tests read (ports, user, CA, mailbox).
if ! "$HERE/dovecot.sh" start "$STATE/dovecot"; then
  echo "Dovecot did not start" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$STATE/dovecot/env"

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
