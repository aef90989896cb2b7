#!/usr/bin/env bash
# The README's removal, run as written: the build installed for a desktop user into a throw-away
# home folder, secrets of two connections in a keyring of its own (and one of another program),
# then the README's commands. Nothing of the program may remain, and the other program's secret
# must. Arguments: the cmake program, the source folder and the build folder.
set -euo pipefail
cmake_program=$1
source_dir=$2
build=$3
service=com.bramblight.welkinor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"

# The README's code lines: the rm block (with its continuation lines) and the keyring's command.
readme_commands() {
  awk '
    /^    rm -f ~\/\.local\/bin\/welkinor/ { taking = 1 }
    /^    secret-tool clear / { print substr($0, 5); next }
    taking { print substr($0, 5); if ($0 !~ /\\$/) taking = 0 }
  ' "$source_dir/README.md"
}
commands=$(readme_commands)
grep -q '^rm -f' <<<"$commands" || { echo "FAIL: no rm block in the README" >&2; exit 1; }
grep -q '^secret-tool clear' <<<"$commands" || { echo "FAIL: no keyring command in the README" >&2; exit 1; }

"$cmake_program" --install "$build" --prefix "$HOME/.local" >"$work/install.log"
cp "$build/install_manifest.txt" "$work/manifest.txt"

export README_COMMANDS="$commands"
dbus-run-session -- bash -c '
  set -euo pipefail
  # In the foreground, so that it is stopped by its pid; ready once the keyring answers a store.
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  trap "kill $keyring 2>/dev/null || true" EXIT
  # Ready once its default collection exists: a store before that asks for a prompt, which
  # fails without a display and, on a loaded machine, takes a second each time. The name is
  # asked about first so that the bus does not start a second daemon by activation.
  ready() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true &&
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q /collection/
  }
  deadline=$((SECONDS + 60))
  until ready; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "FAIL: the keyring did not start" >&2; exit 1; }
    sleep 0.1
  done
  for account in connection-1 connection-2; do
    printf "secret-%s" "$account" | secret-tool store --label=test service '"$service"' account "$account"
  done
  printf other | secret-tool store --label=other service org.example.other account connection-1
  bash -euo pipefail -c "$README_COMMANDS"
  failures=0
  for account in connection-1 connection-2; do
    if secret-tool lookup service '"$service"' account "$account" >/dev/null 2>&1; then
      echo "FAIL: the keyring still holds $account" >&2; failures=$((failures + 1))
    fi
  done
  [ "$(secret-tool lookup service org.example.other account connection-1)" = other ] \
    || { echo "FAIL: another program lost its secret" >&2; failures=$((failures + 1)); }
  exit $failures
'
failures=0
while read -r installed; do
  [ ! -e "$installed" ] || { echo "FAIL: still installed: $installed" >&2; failures=$((failures + 1)); }
done <"$work/manifest.txt"
[ "$failures" -eq 0 ] || exit 1
echo "the README's removal leaves nothing of the program, in the keyring either"
