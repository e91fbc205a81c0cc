#!/bin/bash
# Builds the Debian package from the build folder and checks it as a user
# and Debian's tools would: unpacked into a temporary folder, the program it
# holds runs (--version, --help, wrong use, --status), every file is where
# it belongs and nothing else is in it, the control data is complete, and
# the validators (desktop-file-validate, appstreamcli, systemd-analyze,
# man, lintian) find no error.
#   deb-package.sh BUILD_DIR CPACK
set -uo pipefail
BUILD=${1:?build folder}
CPACK=${2:-cpack}

TMP=$(mktemp -d /tmp/ordenix-deb.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
ok() { echo "ok: $*"; }

for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli systemd-analyze man lintian readelf; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

# --- Build the package (into the temporary folder, not the build folder).
if ! "$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/cpack" >"$TMP/cpack.log" 2>&1; then
  cat "$TMP/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
ARCH=$(dpkg --print-architecture)
DEB=$TMP/cpack/ordenix-server_1.1.4_${ARCH}.deb
[[ -f $DEB ]] || { ls "$TMP/cpack"; echo "FAIL: no $DEB"; exit 1; }
ok "built $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"

# --- Control data.
field() { dpkg-deb -f "$DEB" "$1"; }
[[ $(field Package) == ordenix-server ]] || fail "Package: $(field Package)"
[[ $(field Version) == 1.1.4 ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$ARCH" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == mail ]] || fail "Section: $(field Section)"
[[ $(field Maintainer) == "Corvane Software <"*">" ]] || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)
# Found by shlibdeps from the program's libraries, plus what it loads itself.
for dep in libc6 libqt6core6 libqt6widgets6 libqt6network6 libqt6sql6 libqt6sql6-sqlite; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] || fail "Depends lacks $dep: $depends"
done
[[ -n $(field Description) ]] || fail "no Description"
mkdir "$TMP/control"
dpkg-deb -e "$DEB" "$TMP/control"
extra=$(ls "$TMP/control" | grep -vxE 'control|md5sums')
[[ -z $extra ]] || fail "control files besides control and md5sums (maintainer scripts?): $extra"
ok "control: $(field Package) $(field Version) $(field Architecture), Depends: $depends"

# --- Files: exactly these, nothing more.
ROOT=$TMP/root
dpkg-deb -x "$DEB" "$ROOT"
expected=(
  usr/bin/ordenix-server
  usr/libexec/ordenix/ordenix-extract
  usr/lib/systemd/user/ordenix-server-daemon.service
  usr/lib/systemd/user/ordenix-server.service
  usr/lib/systemd/user/ordenix-server.timer
  usr/share/applications/ordenix-server.desktop
  usr/share/doc/ordenix-server/changelog.gz
  usr/share/doc/ordenix-server/copyright
  usr/share/man/man1/ordenix-server.1.gz
  usr/share/metainfo/com.corvane.OrdenixServer.metainfo.xml
  usr/share/ordenix-server/demo1.htm
  usr/share/ordenix-server/demo2.htm
  usr/share/ordenix-server/install-help-viewer.sh
)
for size in 16 32 48 64 128; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/ordenix-server.png")
done
# The help file exists only where its compiler was found.
if [[ -f $BUILD/ordenixd.chm ]]; then
  expected+=(usr/share/ordenix-server/ordenixd.chm)
else
  echo "note: $BUILD/ordenixd.chm was not built, so it is not expected in the package"
fi
(cd "$ROOT" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$TMP/files"
printf '%s\n' "${expected[@]}" | sort >"$TMP/expected"
if ! diff -u "$TMP/expected" "$TMP/files"; then
  fail "the package's files differ from the expected list (- missing, + unexpected)"
else
  ok "files: ${#expected[@]}, as expected"
fi
[[ -x $ROOT/usr/share/ordenix-server/install-help-viewer.sh ]] || fail "install-help-viewer.sh is not executable"
for size in 16 32 48 64 128; do
  f=$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/ordenix-server.png
  file -b "$f" | grep -q "PNG image data, $size x $size" || fail "icon $size: $(file -b "$f")"
done
for program in usr/bin/ordenix-server usr/libexec/ordenix/ordenix-extract; do
  if readelf -d "$ROOT/$program" | grep -qE 'RPATH|RUNPATH'; then
    fail "$program carries a library path: $(readelf -d "$ROOT/$program" | grep -E 'RPATH|RUNPATH')"
  fi
  if readelf -S "$ROOT/$program" | grep -q '\.debug_info'; then
    fail "$program is not stripped"
  fi
done

# --- The program from the package.
export QT_QPA_PLATFORM=offscreen
export HOME=$TMP/home XDG_STATE_HOME=$TMP/home/state XDG_CONFIG_HOME=$TMP/home/config
mkdir -p "$HOME"
PROG=$ROOT/usr/bin/ordenix-server
out=$("$PROG" --version 2>&1); rc=$?
[[ $rc == 0 && $out == "Ordenix Server 1.1.4" ]] || fail "--version: status $rc, '$out'"
help=$("$PROG" --help 2>&1); rc=$?
[[ $rc == 0 ]] || fail "--help: status $rc"
for word in --headless --once --password-file --allow-unencrypted-login --status --json \
            --create-archive debug --version ORDENIX_PASSWORD_FILE ORDENIX_CA_FILE ORDENIX_POP3S_PORT \
            ORDENIX_POP3_TIMEOUT_MS ORDENIX_MAX_MESSAGE_MB ORDENIX_CHMLIB "Exit status"; do
  grep -qF -- "$word" <<<"$help" || fail "--help does not mention $word"
done
out=$("$PROG" --no-such-option 2>&1); rc=$?
[[ $rc == 2 && $out == *"Try 'ordenix-server --help'."* ]] || fail "unknown option: status $rc, '$out'"
out=$("$PROG" --status 2>&1); rc=$?
[[ $rc == 1 && $out == *"No check has been recorded yet"* ]] || fail "--status without a record: status $rc, '$out'"
ok "program: --version, --help, wrong use and --status answer as documented"

# Every option of --help is in the manual page, and the other way round.
MAN=$ROOT/usr/share/man/man1/ordenix-server.1.gz
man_text=$(MANWIDTH=100 man -l "$MAN" 2>/dev/null | col -b)
for opt in $(grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
  grep -qF -- "$opt" <<<"$man_text" || fail "the manual page does not mention $opt"
done
for var in $(grep -oE 'ORDENIX_[A-Z0-9_]+' <<<"$help" | sort -u); do
  grep -qF -- "$var" <<<"$man_text" || fail "the manual page does not mention $var"
done

# --- Validators.
run_clean() {   # name, command...: passes when the command succeeds and says nothing
  local name=$1; shift
  local log
  log=$("$@" 2>&1); local rc=$?
  if [[ $rc != 0 || -n $log ]]; then
    fail "$name (status $rc):"
    printf '%s\n' "$log"
  else
    ok "$name"
  fi
}
run_clean desktop-file-validate desktop-file-validate "$ROOT/usr/share/applications/ordenix-server.desktop"

log=$(appstreamcli validate --no-net "$ROOT/usr/share/metainfo/com.corvane.OrdenixServer.metainfo.xml" 2>&1); rc=$?
echo "$log" | sed 's/^/  appstreamcli: /'
[[ $rc == 0 ]] || fail "appstreamcli validate --no-net (status $rc)"
log=$(appstreamcli validate-tree --no-net "$ROOT" 2>&1); rc=$?
echo "$log" | sed 's/^/  appstreamcli validate-tree: /'
[[ $rc == 0 ]] || fail "appstreamcli validate-tree --no-net (status $rc)"

man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$MAN" 2>&1 >/dev/null)
[[ -z $man_warnings ]] && ok "man --warnings" || { fail "man --warnings:"; echo "$man_warnings"; }

# The units as installed name the program without a folder; systemd looks
# for it in /usr/bin and /usr/local/bin, where this extracted copy is not.
# So they are verified with that one word replaced by the extracted path;
# Documentation=man:ordenix-server(1) is looked up in the extracted tree.
mkdir "$TMP/units" "$TMP/run"
chmod 700 "$TMP/run"
for u in "$ROOT"/usr/lib/systemd/user/*; do
  sed "s|^ExecStart=ordenix-server |ExecStart=$PROG |" "$u" >"$TMP/units/$(basename "$u")"
done
grep -q "^ExecStart=ordenix-server --headless --once$" "$ROOT/usr/lib/systemd/user/ordenix-server.service" ||
  fail "ordenix-server.service does not run --headless --once"
grep -q "^Persistent=true$" "$ROOT/usr/lib/systemd/user/ordenix-server.timer" || fail "the timer is not persistent"
grep -q "^Restart=on-failure$" "$ROOT/usr/lib/systemd/user/ordenix-server-daemon.service" ||
  fail "the long-running service does not restart on failure"
if grep -hiE '^[[:space:]]*Environment=.*PASS' "$ROOT"/usr/lib/systemd/user/* | grep -qv 'ORDENIX_PASSWORD_FILE='; then
  fail "a unit sets a password"
fi
XDG_RUNTIME_DIR=$TMP/run MANPATH=$ROOT/usr/share/man \
  run_clean "systemd-analyze --user verify" systemd-analyze --user verify "$TMP"/units/*

# lintian: errors fail the test, warnings and the rest are listed.
lintian_log=$(lintian --tag-display-limit 0 "$DEB" 2>&1); rc=$?
echo "$lintian_log" | sed 's/^/  lintian: /'
if grep -q '^E: ' <<<"$lintian_log"; then
  fail "lintian reports errors"
elif [[ $rc != 0 && $rc != 1 ]]; then
  fail "lintian did not run (status $rc)"
else
  ok "lintian: no errors ($(grep -c '^W: ' <<<"$lintian_log") warnings)"
fi

if [[ $FAILS != 0 ]]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "the package passed every check"
