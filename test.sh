#!/bin/bash
# Installs what is missing, builds into build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DORDENIX_WERROR=ON
cmake --build build -j"$(nproc)"
exec dbus-run-session -- ./tests/support/run-tests.sh "$PWD/build"
