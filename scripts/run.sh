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
prefix="$HOME/.local"
# The build folder; the test of this script points it at the build under test.
build=${WELKINOR_BUILD_DIR:-build}
# A first build compiles everything from source: say so before the terminal goes quiet for minutes.
if [ ! -x "$build/src/shell/welkinor" ]; then
  cores=$(nproc)
  echo "run.sh: building Welkinor from source; the first build takes about $(( 24 / cores + 2 )) minutes" \
    "with this computer's $cores cores (later runs only build what changed)."
fi
# The same build as the test command's, so running both builds once.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
if ! cmake --build "$build" -j "$(nproc)" --target welkinor; then
  echo "The desktop program was not built (it needs the command dispatch library, welkinor_app)." >&2
  exit 1
fi

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "run.sh: Welkinor is installed in $prefix/bin (welkinor, welkinor-core and welkinor-window), with its launcher among"
echo "        your applications. A new login puts ~/.local/bin on your PATH, so 'welkinor' then works in"
echo "        any terminal; until then run $prefix/bin/welkinor."

# Welkinor lives in the tray on its own: started in a session of its own with no tie to this
# terminal, so closing the terminal or Ctrl-C here leaves it running. What it prints goes to a log.
log_dir="${XDG_STATE_HOME:-$HOME/.local/state}/com.bramblight.welkinor"
mkdir -p "$log_dir"
setsid -f "$prefix/bin/welkinor" "$@" </dev/null >"$log_dir/welkinor.log" 2>&1
echo "run.sh: Welkinor started; its output goes to $log_dir/welkinor.log."
# The full path: this terminal's PATH has no ~/.local/bin until the next login.
echo "run.sh: to quit Welkinor, run $prefix/bin/welkinor --quit."
