#!/bin/sh
# Installs the help viewer library (libchm1) that the Interactive Help pane
# of Ordenix Server needs, with the system's package tool. Started by the
# program without a window; asks for administrator rights through pkexec
# when not run as root. Restart Ordenix Server afterwards.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    if command -v pkexec >/dev/null 2>&1; then
        exec pkexec /bin/sh "$(readlink -f "$0")"
    fi
    echo "install-help-viewer: run as root to install libchm1" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q || true
apt-get install -y -q --no-install-recommends libchm1
