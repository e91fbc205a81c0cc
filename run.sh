#!/bin/bash
# Installs what is missing, builds into build/ and starts the program.
# Arguments are passed on to the program (e.g. ./run.sh debug).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)"

archive="${XDG_DATA_HOME:-$HOME/.local/share}/ordenix/cozarvo.mdb"
if [[ ! -e "$archive" ]]; then
  mkdir -p "$(dirname "$archive")"
  ./build/ordenix-server --create-archive "$archive"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "$*" != *--headless* ]]; then
  echo "No display: starting the window on a virtual one (xvfb-run)." >&2
  exec xvfb-run -a ./build/ordenix-server "$@"
fi
exec ./build/ordenix-server "$@"
