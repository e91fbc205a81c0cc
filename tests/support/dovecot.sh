#!/bin/bash
# A private Dovecot POP3 server on 127.0.0.1 for tests and benchmarks.
#
#   dovecot.sh start DIR   generates a test CA and server certificate, the
#                          configuration and the users under DIR, starts the
#                          server, waits until both ports answer and writes
#                          DIR/env (export lines, to be sourced).
#   dovecot.sh stop DIR    stops the server started for DIR and waits for it.
#
# Must run as root. The login processes run as dovecot/dovenull, the mail
# processes as nobody/nogroup, so every folder above DIR must be enterable by
# others (this script opens up DIR and its parents where needed).
#
# Ports: plain POP3 (with STLS) on a free high port; POP3S on 995 when that is
# free, else on another free port (ORDENIX_POP3S_PORT is then exported too, so
# the client treats that port as implicit TLS).
#
# ORDENIX_DOVECOT_TLS=no starts a server without TLS: plain POP3 only, no
# STLS and no POP3S port (the archive benchmark compares clients over it).
#
# ORDENIX_DOVECOT_OAUTH2_URL=http://127.0.0.1:PORT starts a server for OAuth
# 2.0 sign-in instead of passwords: its passdb asks that authorization
# server's introspection endpoint (POST URL/introspect, token=...) whether a
# bearer token is active and whose it is ("username"), and it offers only
# XOAUTH2 and OAUTHBEARER, with STLS and POP3S (on a free port, never 995).
# Its users have Maildirs of their own under DIR/mail; DIR/env exports
# ORDENIX_TEST_OAUTH_* names (see the README) so that it can be sourced
# beside the password server's.
#
# ORDENIX_DOVECOT_SSL_DIR=DIR2 uses the CA and server certificate already in
# DIR2 (ca.crt, server.crt, server.key) instead of making new ones, so that
# one CA file trusts both servers.
set -euo pipefail

USERS=${ORDENIX_DOVECOT_USERS:-"arch1 arch2 arch3 arch4 arch5 arch6 arch7 arch8"}
OAUTH2_URL=${ORDENIX_DOVECOT_OAUTH2_URL:-}
SSL_FROM=${ORDENIX_DOVECOT_SSL_DIR:-}
DOVECOT=${DOVECOT:-/usr/sbin/dovecot}
MAIL_USER=nobody
MAIL_GROUP=nogroup

die() { echo "dovecot.sh: $*" >&2; exit 1; }

# shellcheck source=server-helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/server-helpers.sh"

wait_port() {
  for _ in $(seq 1 150); do
    port_in_use "$1" && return 0
    sleep 0.1
  done
  return 1
}


make_certs() {
  local ssl=$1
  mkdir -p "$ssl"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
    -subj "/CN=Ordenix Test CA" -keyout "$ssl/ca.key" -out "$ssl/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1 \
    || die "openssl could not make the test CA"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$ssl/server.key" -out "$ssl/server.csr" >/dev/null 2>&1 \
    || die "openssl could not make the server key"
  printf '%s\n' "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:localhost,IP:127.0.0.1" > "$ssl/server.ext"
  openssl x509 -req -in "$ssl/server.csr" -CA "$ssl/ca.crt" -CAkey "$ssl/ca.key" \
    -CAcreateserial -days 3650 -extfile "$ssl/server.ext" -out "$ssl/server.crt" \
    >/dev/null 2>&1 || die "openssl could not sign the server certificate"
  chmod 644 "$ssl/ca.crt" "$ssl/server.crt"
  chmod 600 "$ssl/ca.key" "$ssl/server.key"
}

# The authentication part of the configuration: passwords from DIR/users, or
# bearer tokens checked by the authorization server (OAUTH2_URL).
auth_conf() {
  local dir=$1
  if [[ -z "$OAUTH2_URL" ]]; then
    cat <<EOF
disable_plaintext_auth = no
auth_mechanisms = plain
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}
userdb {
  driver = static
  args = uid=$MAIL_USER gid=$MAIL_GROUP home=$dir/mail/%u
}
EOF
  else
    # Tokens are bearer secrets, for encrypted connections only (ssl =
    # required below; Dovecot counts a connection from 127.0.0.1 as secured
    # all the same, so here AUTH works before STLS too). Only the users of
    # DIR/users have a mailbox; a token of another login is refused.
    cat <<EOF
disable_plaintext_auth = yes
auth_mechanisms = xoauth2 oauthbearer
# Why a sign-in failed, in the log (never the token).
auth_verbose = yes
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $dir/dovecot-oauth2.conf.ext
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
  default_fields = uid=$MAIL_USER gid=$MAIL_GROUP home=$dir/mail/%u
}
EOF
  fi
}

write_oauth2_conf() {
  local dir=$1
  # No tokeninfo URL: every token is looked up at the introspection
  # endpoint (RFC 7662), which says whether it is active and whose it is.
  cat > "$dir/dovecot-oauth2.conf.ext" <<EOF
introspection_mode = post
introspection_url = ${OAUTH2_URL%/}/introspect
force_introspection = yes
username_attribute = username
username_format = %Lu
active_attribute = active
active_value = true
timeout_msecs = 10000
EOF
  chown root:dovecot "$dir/dovecot-oauth2.conf.ext"
  chmod 640 "$dir/dovecot-oauth2.conf.ext"
}

write_conf() {
  local dir=$1 base=$2 port=$3 pop3s_port=$4 ssl_dir=$5
  local ssl=yes pop3s_listener="  inet_listener pop3s {
    address = 127.0.0.1
    port = $pop3s_port
    ssl = yes
  }"
  if [[ -z "$pop3s_port" ]]; then
    ssl=no
    pop3s_listener=""
  elif [[ -n "$OAUTH2_URL" ]]; then
    ssl=required  # see auth_conf
  fi
  cat > "$dir/dovecot.conf" <<EOF
# Private test instance: 127.0.0.1 only.
instance_name = ordenix-$(basename "$dir")-$$
base_dir = $base
state_dir = $dir/state
protocols = pop3
listen = 127.0.0.1
ssl = $ssl
ssl_cert = <$ssl_dir/server.crt
ssl_key = <$ssl_dir/server.key
ssl_min_protocol = TLSv1.2
auth_failure_delay = 0
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
$(auth_conf "$dir")
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
$pop3s_listener
}
service pop3 {
  process_limit = 64
}
# Without this socket the auth process keeps no per-address penalty, so a
# test of a bad password does not slow down the tests that follow it.
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
}

start() {
  local dir=$1
  [[ $(id -u) -eq 0 ]] || die "must run as root (the server switches users)"
  [[ -x "$DOVECOT" ]] || die "$DOVECOT not found (install dovecot-core and dovecot-pop3d)"
  if [[ -n "$OAUTH2_URL" ]]; then
    [[ "${ORDENIX_DOVECOT_TLS:-yes}" != no ]] || die "OAuth 2.0 sign-in is offered only over TLS"
    [[ "$OAUTH2_URL" =~ ^http://127\.0\.0\.1:[0-9]+/?$ ]] \
      || die "ORDENIX_DOVECOT_OAUTH2_URL must be http://127.0.0.1:PORT"
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [[ -f "$dir/run/master.pid" ]] && kill -0 "$(cat "$dir/run/master.pid")" 2>/dev/null; then
    die "a server is already running for $dir"
  fi
  chmod 755 "$dir"
  open_parents "$dir" "mail server"

  # Login sockets live under base_dir; their paths must stay below 108 bytes.
  local base=$dir/run
  if (( ${#base} > 60 )); then
    base=$(mktemp -d /tmp/odv.XXXXXX)
    chmod 755 "$base"
  fi
  mkdir -p "$base"
  echo "$base" > "$dir/base_dir"

  local ssl_dir=$dir/ssl
  if [[ -n "$SSL_FROM" ]]; then
    ssl_dir=$(cd "$SSL_FROM" && pwd) || die "no folder $SSL_FROM"
    local f
    for f in ca.crt server.crt server.key; do
      [[ -f "$ssl_dir/$f" ]] || die "$ssl_dir/$f not found (ORDENIX_DOVECOT_SSL_DIR)"
    done
  else
    make_certs "$ssl_dir"
  fi

  local password=${ORDENIX_DOVECOT_PASSWORD:-"ordenix-test-pw"}
  [[ -z "$OAUTH2_URL" ]] || write_oauth2_conf "$dir"
  : > "$dir/users"
  mkdir -p "$dir/mail"
  chown "$MAIL_USER:$MAIL_GROUP" "$dir/mail"
  for u in $USERS; do
    if [[ -n "$OAUTH2_URL" ]]; then
      printf '%s:::::::\n' "$u" >> "$dir/users"  # a mailbox, no password
    else
      printf '%s:{PLAIN}%s::::::\n' "$u" "$password" >> "$dir/users"
    fi
    mkdir -p "$dir/mail/$u/Maildir/new" "$dir/mail/$u/Maildir/cur" "$dir/mail/$u/Maildir/tmp"
    chown -R "$MAIL_USER:$MAIL_GROUP" "$dir/mail/$u"
  done
  chown root:dovecot "$dir/users"
  chmod 640 "$dir/users"

  mkdir -p "$dir/state"
  # Another program may take a port between the check and the start: then
  # again with other ports.
  local port pop3s_port attempt
  for attempt in 1 2 3; do
    port=$(free_port) || die "no free port"
    pop3s_port=995
    if [[ "${ORDENIX_DOVECOT_TLS:-yes}" == no ]]; then
      pop3s_port=""
    elif [[ -n "$OAUTH2_URL" ]] || port_in_use 995; then
      # 995 is the password server's; this one takes another port.
      pop3s_port=$(free_port) || die "no free port"
    fi
    write_conf "$dir" "$base" "$port" "$pop3s_port" "$ssl_dir"
    : > "$dir/dovecot.log"
    chmod 644 "$dir/dovecot.conf" "$dir/dovecot.log"
    if "$DOVECOT" -c "$dir/dovecot.conf" && wait_port "$port" \
      && { [[ -z "$pop3s_port" ]] || wait_port "$pop3s_port"; }; then
      break
    fi
    stop "$dir" keep
    if (( attempt == 3 )) || ! grep -q "Address already in use" "$dir/dovecot.log"; then
      cat "$dir/dovecot.log" >&2
      die "the server did not start (ports $port ${pop3s_port:-(no POP3S)})"
    fi
  done

  if [[ -n "$OAUTH2_URL" ]]; then
    # Names of their own, to be sourced beside the password server's env.
    # The POP3S port is never 995: a client test sets ORDENIX_POP3S_PORT to
    # it for its own process.
    {
      echo "export ORDENIX_TEST_OAUTH_POP3_HOST=127.0.0.1"
      echo "export ORDENIX_TEST_OAUTH_POP3_PORT=$port"
      echo "export ORDENIX_TEST_OAUTH_POP3S_PORT=$pop3s_port"
      echo "export ORDENIX_TEST_OAUTH_CA_FILE=$ssl_dir/ca.crt"
      echo "export ORDENIX_TEST_OAUTH_USERS=\"$USERS\""
      echo "export ORDENIX_TEST_OAUTH_MAILDIR_ROOT=$dir/mail"
      echo "export ORDENIX_TEST_OAUTH_DOVECOT_DIR=$dir"
    } > "$dir/env"
    return
  fi
  {
    echo "export ORDENIX_TEST_POP3_HOST=127.0.0.1"
    echo "export ORDENIX_TEST_POP3_PORT=$port"
    if [[ -n "$pop3s_port" ]]; then
      echo "export ORDENIX_TEST_POP3S_PORT=$pop3s_port"
      if [[ "$pop3s_port" != 995 ]]; then echo "export ORDENIX_POP3S_PORT=$pop3s_port"; fi
    fi
    echo "export ORDENIX_TEST_CA_FILE=$ssl_dir/ca.crt"
    echo "export ORDENIX_TEST_USERS=\"$USERS\""
    echo "export ORDENIX_TEST_PASSWORD=\"$password\""
    echo "export ORDENIX_TEST_MAILDIR_ROOT=$dir/mail"
    echo "export ORDENIX_TEST_DOVECOT_DIR=$dir"
  } > "$dir/env"
}

stop() {
  local dir=$1 keep=${2:-}
  [[ -d "$dir" ]] || return 0
  dir=$(cd "$dir" && pwd)
  local base=$dir/run
  [[ -f "$dir/base_dir" ]] && base=$(cat "$dir/base_dir")
  local pidfile=$base/master.pid
  if [[ -f "$pidfile" ]]; then
    local pid
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
  fi
  if [[ -z "$keep" && "$base" != "$dir/run" && "$base" == /tmp/odv.* ]]; then
    rm -rf "$base"
  fi
}

case "${1:-}" in
  start) start "${2:?usage: dovecot.sh start DIR}" ;;
  stop) stop "${2:?usage: dovecot.sh stop DIR}" ;;
  *) echo "usage: dovecot.sh start|stop DIR" >&2; exit 2 ;;
esac
