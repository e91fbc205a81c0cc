#!/bin/bash
# Import benchmark: how fast `ordenix-server --import` takes in a Maildir,
# next to two mail indexers run over the same Maildir, and how fast the
# archive is then checked (--verify) and written out again (--export).
#
# Generates COUNT messages into a Maildir with the archive benchmark's
# generator (bench/archive/gen_mailbox.cpp: mostly plain messages of 2-20 KB,
# one in twenty multipart with a 100 KB-1 MB base64 attachment, a few
# uuencoded), then times, each REPEAT times on a fresh archive or index, the
# fastest run counting:
#   ordenix-import   ordenix-server --import MAILDIR into a new archive
#                    (row parsed and stored with its zstd original, source
#                    record and chain link, synced at the end)
#   notmuch          notmuch new over the Maildir into a new database
#   mu               mu index over the Maildir into a new database
#   ordenix-verify   ordenix-server --verify on the imported archive
#   ordenix-export   ordenix-server --export as mbox and as a Maildir
# Prints seconds, messages/s, MB/s (of the generated mail) and peak RSS
# (/usr/bin/time -v).
#
# Environment: BUILD (build folder, default ./build), COUNT (10000), REPEAT
# (3), WORK (scratch folder, default a new one under /tmp), INDEXERS (yes;
# "no" leaves notmuch and mu out), BASELINE (another build folder, e.g. of
# an earlier commit: its --verify runs on the same archive, in turn with
# this build's, and the line after the table gives the ratio of their
# medians). The indexers (Debian packages notmuch and maildir-utils) are
# installed by this script when missing, never by the project.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
COUNT=${COUNT:-10000}
REPEAT=${REPEAT:-3}
WORK=${WORK:-$(mktemp -d /tmp/ordenix-transfer-bench.XXXXXX)}
INDEXERS=${INDEXERS:-yes}
BASELINE=${BASELINE:-}

die() { echo "transfer/run.sh: $*" >&2; exit 1; }

missing=()
if [[ $INDEXERS == yes ]]; then
  command -v notmuch >/dev/null 2>&1 || missing+=(notmuch)
  command -v mu >/dev/null 2>&1 || missing+=(maildir-utils)
fi
[[ -x /usr/bin/time ]] || missing+=(time)
if (( ${#missing[@]} )); then
  [[ $(id -u) -eq 0 ]] || die "needs ${missing[*]} (run as root to have them installed)"
  echo "Installing the benchmark's peers: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q "${missing[@]}" >/dev/null
fi

[[ -f "$BUILD/CMakeCache.txt" ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target ordenix-server gen_mailbox -j2 >/dev/null
BIN=$BUILD/ordenix-server
if [[ -n $BASELINE ]]; then
  [[ -f "$BASELINE/CMakeCache.txt" ]] || die "BASELINE $BASELINE is not a build folder"
  cmake --build "$BASELINE" --target ordenix-server -j2 >/dev/null
fi

# --- the Maildir ---
MD=$WORK/maildir
rm -rf "$MD"
mkdir -p "$MD/tmp" "$MD/new" "$MD/cur"
read -r _ _ _ BYTES < <("$BUILD/gen_mailbox" "$MD/cur" "$COUNT")
# Maildir names: unique part, then the flags.
for f in "$MD"/cur/*.eml; do mv "$f" "${f%.eml}.bench:2,S"; done
MB=$(awk -v b="$BYTES" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "Maildir: $COUNT messages, $MB MB in $MD" >&2

# Runs a command under /usr/bin/time -v; prints "seconds rss_kb cpu_seconds".
timed() {
  local log=$WORK/time.log
  /usr/bin/time -v -o "$log" "$@" >"$WORK/out.log" 2>"$WORK/err.log" \
    || { cat "$WORK/err.log" >&2; die "failed: $*"; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i] }
              /Maximum resident set size/ { r = $2 }
              /User time|System time/ { c += $2 }
              END { printf "%.2f %d %.2f\n", s, r, c }' "$log"
}

declare -A SECS RSS CPU ALL
record() {   # name, "seconds rss cpu"
  local s r c
  read -r s r c <<<"$2"
  ALL[$1]="${ALL[$1]:-} $s"
  if [[ -z ${SECS[$1]:-} ]] || awk -v a="$s" -v b="${SECS[$1]}" 'BEGIN { exit !(a < b) }'; then
    SECS[$1]=$s
    RSS[$1]=$r
    CPU[$1]=$c
  fi
}

ARCHIVE=$WORK/archive.db
for ((round = 1; round <= REPEAT; ++round)); do
  rm -f "$ARCHIVE" "$ARCHIVE"-wal "$ARCHIVE"-shm
  "$BIN" --create-archive "$ARCHIVE" >/dev/null
  record ordenix-import "$(timed "$BIN" --import "$MD" --archive "$ARCHIVE")"
  grep -q "^$COUNT imported, 0 already present, 0 refused" "$WORK/out.log" \
    || die "import: $(cat "$WORK/out.log")"

  if [[ $INDEXERS == yes ]]; then
  NM=$WORK/notmuch
  rm -rf "$NM"; mkdir -p "$NM"
  printf '[database]\npath=%s\nmail_root=%s\n[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=false\n' \
    "$NM/db" "$MD" >"$NM/config"
  mkdir -p "$NM/db"
  record notmuch "$(NOTMUCH_CONFIG=$NM/config timed notmuch new)"

  MU=$WORK/mu
  rm -rf "$MU"
  mu init --muhome="$MU" --maildir="$MD" >/dev/null
  record mu "$(timed mu index --muhome="$MU")"
  fi

  # The baseline and this build take turns on the same archive, each
  # starting first every other round.
  verify_this() {
    record ordenix-verify "$(timed "$BIN" --verify "$ARCHIVE")"
    grep -q "^The archive is intact." "$WORK/out.log" || die "verify: $(cat "$WORK/out.log")"
  }
  verify_baseline() {
    [[ -n $BASELINE ]] || return 0
    record baseline-verify "$(timed "$BASELINE/ordenix-server" --verify "$ARCHIVE")"
    grep -q "^The archive is intact." "$WORK/out.log" || die "baseline verify: $(cat "$WORK/out.log")"
  }
  if (( round % 2 )); then verify_this; verify_baseline; else verify_baseline; verify_this; fi

  rm -f "$WORK/export.mbox"
  record ordenix-export-mbox "$(timed "$BIN" --export "$WORK/export.mbox" --format mbox --archive "$ARCHIVE")"
  rm -rf "$WORK/export-maildir"
  record ordenix-export-maildir "$(timed "$BIN" --export "$WORK/export-maildir" --format maildir --archive "$ARCHIVE")"
done

NAMES=(ordenix-import)
if [[ $INDEXERS == yes ]]; then
  notmuch_count=$(NOTMUCH_CONFIG=$WORK/notmuch/config notmuch count '*')
  mu_count=$(mu find --muhome="$WORK/mu" '' 2>/dev/null | wc -l || true)
  echo "Indexed: notmuch $notmuch_count, mu $mu_count, ordenix $COUNT (of $COUNT)" >&2
  NAMES+=(notmuch mu)
fi
NAMES+=(ordenix-verify)
[[ -n $BASELINE ]] && NAMES+=(baseline-verify)
NAMES+=(ordenix-export-mbox ordenix-export-maildir)

# CPU seconds (user + system) beside the wall clock: on a shared machine they
# say more than the elapsed time.
printf '\n%-24s %9s %11s %8s %9s %10s\n' "run ($COUNT messages)" seconds messages/s MB/s "CPU s" "peak RSS"
for name in "${NAMES[@]}"; do
  awk -v n="$name" -v s="${SECS[$name]}" -v r="${RSS[$name]}" -v cpu="${CPU[$name]}" -v c="$COUNT" -v b="$BYTES" \
    'BEGIN { printf "%-24s %9.2f %11.0f %8.1f %9.2f %7.0f MB\n", n, s, (s > 0 ? c / s : 0), (s > 0 ? b / 1048576 / s : 0), cpu, r / 1024 }'
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if [[ -n $BASELINE ]]; then
  awk -v a="$(median "${ALL[ordenix-verify]}")" -v b="$(median "${ALL[baseline-verify]}")" -v base="$BASELINE" -v n="$REPEAT" \
    'BEGIN { printf "\n--verify, median of %d runs each on the same archive: %.2f s, baseline (%s) %.2f s: %.2fx as fast\n", n, a, base, b, (a > 0 ? b / a : 0) }'
fi
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "Archive: $(du -h "$ARCHIVE" | cut -f1) (work folder $WORK)"
