#!/usr/bin/env bash
# Installs what the build needs, builds Welkinor and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [ -x build/src/shell/welkinor ]; then
  exec build/src/shell/welkinor "$@"
fi
echo "The desktop program was not built (it needs the command dispatch library, welkinor_app)." >&2
exit 1
