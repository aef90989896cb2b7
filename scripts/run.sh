#!/usr/bin/env bash
# Installs what the build needs, builds Welkinor, installs it for the desktop user (the program in
# ~/.local/bin, its launcher, icon and start-at-login entry) and starts it. Run it as that user:
# sudo is asked for the package installation only.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then
  echo "run.sh: start this as your desktop user, without sudo; it asks for sudo itself to install packages." >&2
  echo "run.sh: started as root, Welkinor cannot reach your display, your session or your home folder." >&2
  exit 1
fi

bash scripts/install-deps.sh
# The same build as the test command's, so running both builds once.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"
if ! cmake --build build -j "$(nproc)" --target welkinor; then
  echo "The desktop program was not built (it needs the command dispatch library, welkinor_app)." >&2
  exit 1
fi

prefix="$HOME/.local"
cmake --install build --prefix "$prefix"
exec "$prefix/bin/welkinor" "$@"
