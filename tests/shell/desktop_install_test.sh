#!/usr/bin/env bash
# Installs the build for a desktop user into a throw-away home folder and checks what the desktop
# gets: the program, the icon, the launcher with its Open and Quit actions, and the start-at-login
# entry in the user's autostart folder; every Exec line runs the installed program by its absolute
# path. Arguments: the cmake program and the build folder.
set -euo pipefail
cmake_program=$1
build=$2
id=com.bramblight.welkinor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
n=0
fail() { echo "FAIL [$case_name]: $*" >&2; failures=$((failures + 1)); }

# The program an Exec line runs: its first word, which may be in double quotes.
exec_program() {
  local line=${1#Exec=}
  if [ "${line:0:1}" = '"' ]; then
    line=${line:1}
    printf '%s' "${line%%\"*}"
  else
    printf '%s' "${line%% *}"
  fi
}

# name | prefix under the home folder | XDG_CONFIG_HOME ("" = unset) | where the autostart entry goes
cases=(
  "user prefix|.local|config|config/autostart"
  "config home unset|.local||home/.config/autostart"
  "prefix with a space|my apps|config|config/autostart"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case_name prefix_part config_part autostart_part <<<"$entry"
  root="$work/$((++n))"
  home="$root/home"
  prefix="$home/$prefix_part"
  mkdir -p "$home"
  if [ -n "$config_part" ]; then env_args=(XDG_CONFIG_HOME="$root/$config_part"); else env_args=(-u XDG_CONFIG_HOME); fi
  env_args+=(HOME="$home")
  if ! env "${env_args[@]}" "$cmake_program" --install "$build" --prefix "$prefix" >"$root/install.log" 2>&1; then
    fail "the install failed: $(cat "$root/install.log")"
    continue
  fi

  program="$prefix/bin/welkinor"
  launcher="$prefix/share/applications/$id.desktop"
  autostart="$root/$autostart_part/$id.desktop"
  [ -x "$program" ] || fail "no program at $program"
  [ -x "$prefix/bin/welkinor-core" ] || fail "no core beside $program"
  [ -x "$prefix/bin/welkinor-window" ] || fail "no window program beside $program"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no icon"
  [ -f "$launcher" ] || { fail "no launcher at $launcher"; continue; }
  [ -f "$autostart" ] || { fail "no start-at-login entry at $autostart"; continue; }
  # Nothing goes outside the user's folders (no /etc/xdg/autostart).
  while read -r installed; do
    case "$installed" in "$root"/*) ;; *) fail "installed outside the home folder: $installed" ;; esac
  done <"$build/install_manifest.txt"

  grep -qx 'Actions=Open;Quit;' "$launcher" || fail "the launcher has no Open and Quit actions"
  grep -qx "StartupWMClass=$id" "$launcher" || fail "the launcher does not name the window's class"
  grep -qx '\[Desktop Action Open\]' "$launcher" || fail "no Open action section"
  grep -A3 -x '\[Desktop Action Quit\]' "$launcher" | grep -q '^Exec=.* --quit$' || fail "the Quit action does not run --quit"
  grep -q '^Exec=.* --minimized$' "$autostart" || fail "the start-at-login entry does not pass --minimized"

  exec_lines=$(grep -h '^Exec=' "$launcher" "$autostart")
  [ "$(printf '%s\n' "$exec_lines" | wc -l)" -eq 4 ] || fail "expected 4 Exec lines: $exec_lines"
  while read -r line; do
    runs=$(exec_program "$line")
    [ "$runs" = "$program" ] || fail "'$line' does not run the installed program $program"
  done <<<"$exec_lines"
  # The installed program is the one that was built and runs on its own.
  "$program" --version | grep -q '^Welkinor ' || fail "the installed program does not run"

  desktop-file-validate "$launcher" "$autostart" || fail "desktop-file-validate refuses the entries"
done

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
