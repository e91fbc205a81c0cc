#!/bin/bash
# Fills or empties the Maildir of a user of the private test Dovecot.
#
#   maildir-put.sh USER FILE...        delivers each FILE ("-" = standard
#                                      input) as one message, in this order
#   maildir-put.sh --dir USER SRCDIR   delivers every file of SRCDIR, in the
#                                      order of their names (fast for large
#                                      batches: a handful of processes)
#   maildir-put.sh --clear USER        removes every message of USER
#   maildir-put.sh --count USER        prints the number of messages of USER
#
# The Maildir of USER is $ORDENIX_TEST_MAILDIR_ROOT/USER/Maildir (set by
# dovecot.sh's env file; --root ROOT overrides it). Files are written into
# tmp/, owned by the mail user (nobody) and then moved into new/, so the
# server never sees half a message.
set -euo pipefail

MAIL_USER=nobody
MAIL_GROUP=nogroup
ROOT=${ORDENIX_TEST_MAILDIR_ROOT:-}

die() { echo "maildir-put.sh: $*" >&2; exit 1; }

if [[ "${1:-}" == "--root" ]]; then
  ROOT=${2:?--root needs a folder}
  shift 2
fi
[[ -n "$ROOT" ]] || die "ORDENIX_TEST_MAILDIR_ROOT is not set (source the env file of dovecot.sh)"

mode=put
case "${1:-}" in
  --dir) mode=dir; shift ;;
  --clear) mode=clear; shift ;;
  --count) mode=count; shift ;;
esac
user=${1:?user name missing}
shift
case "$user" in
  */*|.*|"") die "bad user name: $user" ;;
esac
md=$ROOT/$user/Maildir
[[ -d "$md" ]] || die "no Maildir for $user under $ROOT"
mkdir -p "$md/new" "$md/cur" "$md/tmp"

# Names in the usual Maildir form (seconds, microseconds, process) sort in
# delivery order, also across calls; the server numbers messages that way.
read -r secs nanos < <(date '+%s %N')
prefix="$secs.M${nanos:0:6}P$$"

case "$mode" in
  count)
    find "$md/new" "$md/cur" -maxdepth 1 -type f | wc -l
    ;;
  clear)
    find "$md/new" "$md/cur" "$md/tmp" -maxdepth 1 -type f -delete
    ;;
  put)
    (( $# > 0 )) || die "no message files given"
    n=0
    for f in "$@"; do
      n=$((n + 1))
      name=$(printf '%s.%06d' "$prefix" "$n")
      if [[ "$f" == "-" ]]; then
        cat > "$md/tmp/$name"
      else
        [[ -f "$f" ]] || die "no such file: $f"
        cp -- "$f" "$md/tmp/$name"
      fi
      chown "$MAIL_USER:$MAIL_GROUP" "$md/tmp/$name"
      chmod 600 "$md/tmp/$name"
      mv -- "$md/tmp/$name" "$md/new/$name"
    done
    ;;
  dir)
    src=${1:?source folder missing}
    [[ -d "$src" ]] || die "no such folder: $src"
    stage=$md/tmp/$prefix
    mkdir "$stage"
    # One tar pipe copies, renames and sets the owner of the whole batch.
    tar -C "$src" --owner="$MAIL_USER" --group="$MAIL_GROUP" --mode=600 \
        -cf - --exclude='./*/*' . \
      | tar -C "$stage" -xf - --same-owner --transform "s,^\./\(.\),$prefix.\1,"
    find "$stage" -mindepth 1 -maxdepth 1 -type f -name "$prefix.*" -print0 \
      | xargs -0 -r mv -t "$md/new/" --
    find "$stage" -mindepth 1 -delete
    rmdir "$stage"
    ;;
esac
