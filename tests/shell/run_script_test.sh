#!/usr/bin/env bash
# scripts/run.sh as a person runs it from a terminal, in a throw-away home folder with a session
# bus of its own: it installs the build under test, says where, starts Welkinor detached from the
# terminal (a session of its own, no terminal on its standard input) and ends, leaving Welkinor
# running until it is asked to quit; what it and the README tell the person to type then works in
# that same terminal. Arguments: the source folder and the build folder.
set -euo pipefail
source_dir=$1
build=$2
id=com.bramblight.welkinor
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

bus_call() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "$2" 2>/dev/null
}
# Waits up to 60 s for a condition, checking every tenth of a second.
wait_for() {
  local tries=600
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
running() { bus_call NameHasOwner "$id" | grep -q true; }
not_running() { ! running; }

# In a session of its own, as a terminal's shell runs it; run.sh must end by itself.
output=$(WELKINOR_BUILD_DIR="$build" timeout 600 setsid bash "$source_dir/scripts/run.sh" --minimized 2>&1) \
  || { code=$?; echo "$output" >&2; fail "run.sh failed or did not end by itself (code $code)"; exit 1; }
echo "$output"

grep -qF "Welkinor is installed in $HOME/.local/bin" <<<"$output" || fail "run.sh does not say where Welkinor is installed"
grep -qF "A new login puts ~/.local/bin on your PATH" <<<"$output" || fail "run.sh does not say when ~/.local/bin is on PATH"
grep -qxF "run.sh: to quit Welkinor, run $HOME/.local/bin/welkinor --quit." <<<"$output" \
  || fail "run.sh does not name the quit command by its full path"

wait_for running || { fail "Welkinor is not running after run.sh ended"; exit 1; }
pid=$(bus_call GetConnectionUnixProcessID "$id" | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')
# The installed launcher started the window and became the installed core.
[ "$(readlink "/proc/$pid/exe")" = "$HOME/.local/bin/welkinor-core" ] || fail "the running program is not the installed one"
# Detached: it leads a session of its own, so the terminal's hang-up and Ctrl-C never reach it.
[ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "Welkinor shares a session with the terminal"
[ "$(readlink "/proc/$pid/fd/0")" = /dev/null ] || fail "Welkinor reads from the terminal: $(readlink "/proc/$pid/fd/0")"

# The README's commands as a person types them in the terminal run.sh ran in, where ~/.local/bin
# joins PATH only at the next login: each must work as written, without it.
case ":$PATH:" in *":$HOME/.local/bin:"*) fail "the test's PATH already has ~/.local/bin" ;; esac
readme_command() { { grep -o "\`[^\`]*welkinor $1\`" "$source_dir/README.md" || true; } | tr -d '`' | head -n 1; }
help_command=$(readme_command --help)
[ -n "$help_command" ] || fail "the README names no help command"
help=$(bash -c "$help_command" 2>&1) || fail "the README's '$help_command' does not work here: $help"
grep -q '^Usage: ' <<<"$help" || fail "the README's '$help_command' prints no usage: $help"
quit_command=$(readme_command --quit)
[ -n "$quit_command" ] || fail "the README names no quit command"
# Should it not work, the program is still asked to quit, so the test leaves nothing running.
bash -c "$quit_command" || { fail "the README's '$quit_command' does not work here"; "$HOME/.local/bin/welkinor" --quit || true; }
wait_for not_running || fail "Welkinor did not quit"

[ "$failures" -eq 0 ] || exit 1
echo "run.sh installs, says where, starts Welkinor detached and ends"
