#!/bin/sh
# Runs one desktop test program in a session of its own: a private HOME and XDG folders, a virtual
# X display and a private session bus, all gone when it ends.
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/runtime"
export NO_AT_BRIDGE=1
# An empty manifest address: the program's daily update check sends nothing off this machine.
export WELKINOR_LATEST_URL=
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
