#!/bin/bash
# Installs the Debian packages that building, running and testing need,
# when any of them is missing. Must run as root (or find everything present).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql postgresql qtkeychain-qt6-dev libsecret-1-0
  gnome-keyring dbus dbus-bin openssl xvfb xauth
  libchm-dev libchm1 sqlite3 libzstd-dev libssl-dev python3
  dovecot-core dovecot-pop3d
  clang libclang-rt-14-dev
  procps psmisc curl xdg-utils
  libgmime-3.0-dev libpoppler-cpp-dev libzip-dev libseccomp-dev
  fonts-liberation2
  dpkg-dev file lintian desktop-file-utils appstream systemd man-db binutils bsdextrautils
)
# Installed without their recommendations (the help compiler pulls in a
# whole Pascal tool chain otherwise).
NO_RECOMMENDS=(fp-utils-3.2.2)

missing() {
  local out=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      out+=("$p")
    fi
  done
  echo "${out[@]:-}"
}

need=$(missing "${PACKAGES[@]}")
need_nr=$(missing "${NO_RECOMMENDS[@]}")
if [[ -z "$need" && -z "$need_nr" ]]; then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: $need $need_nr -- run this script as root." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Installing the mail server must not start the system's own instance:
# the tests start a private one on 127.0.0.1.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > $policy
  chmod 755 $policy
  made_policy=1
fi
trap '[[ $made_policy == 1 ]] && rm -f $policy' EXIT

apt-get update -q
[[ -n "$need" ]] && apt-get install -y -q $need
[[ -n "$need_nr" ]] && apt-get install -y -q --no-install-recommends $need_nr
exit 0
