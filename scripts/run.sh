#!/usr/bin/env bash
# Installs what the build needs, builds Welkinor and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [ -x build/src/app/welkinor ]; then
  exec build/src/app/welkinor "$@"
fi
echo "Welkinor's core libraries are built; the desktop program (window and tray) is not part of this version yet."
