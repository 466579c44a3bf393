#!/usr/bin/env bash
# scripts/run as an operator meets it, on programs already built (OVIMETRA_RUN_BUILD), offscreen,
# with a home folder of its own:
# - a demo whose server refuses to start (its monitor port taken) names the server and the reason,
#   starts neither the monitor nor the reports program, and ends with a failure;
# - the programs it starts find an alias the user registers in the user's alias file, also one
#   registered after the start, before the sample's alias file;
# - on a fresh home folder it writes nothing outside its build folder: the user's alias file
#   stays unmade, so a program started otherwise finds no sample under the user's alias;
# - a program whose start fails under 'all' is ended itself: no process is left, its lock is free.
# Usage: test_run.sh <source dir> <build dir>
set -uo pipefail
src=$1
built=$2
work=$(mktemp -d)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  # A run cut short (a signal, a time limit) may leave a program of the copied build running.
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in "$work"/*) kill "${proc#/proc/}" 2>/dev/null ;; esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
failed=0
check() { # description condition...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

# A build folder of copies: what the programs write stays in the temporary folder.
build=$work/build
for program in server/ServerOvimetra monitor/MonitorOvimetra reports/ReportOvimetra; do
  mkdir -p "$build/$(dirname "$program")/Languages"
  cp "$built/$program" "$build/$program"
  cp "$built/$(dirname "$program")"/Languages/*.ini "$build/$(dirname "$program")/Languages/"
  cp "$built/$(dirname "$program")"/*.html "$build/$(dirname "$program")/"
done
mkdir -p "$build/tools/sample-db" "$build/tools/controller-sim"
cp "$built/tools/sample-db/ovimetra-sampledb" "$build/tools/sample-db/"
cp "$built/tools/controller-sim/controller-sim" "$build/tools/controller-sim/"
export HOME=$work/home OVIMETRA_RUN_BUILD=$build QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"
unset XDG_CONFIG_HOME OVIMETRA_ALIASES XDG_RUNTIME_DIR

# --- The demo with the server's monitor port taken by another program.
python3 -c 'import socket, time
s = socket.socket()
s.bind(("0.0.0.0", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$work/port" &
holder=$!
# Waits for events, never for a guessed time: each loop ends when the process it waits on ends.
while kill -0 "$holder" 2>/dev/null && [ ! -s "$work/port" ]; do sleep 0.1; done
port=$(cat "$work/port")
mkdir -p "$build/demo/server"
printf '[DATABASE]\r\nALIAS=Ovimetra\r\nPACK=NO\r\n[MAIN]\r\nPORT=%s\r\n' "$port" >"$build/demo/server/config_srv.ini"
rc=0
timeout 600 "$src/scripts/run" demo >"$work/out" 2>"$work/err" || rc=$?
cat "$work/out" "$work/err"
check "the demo ends with a failure (exit code $rc)" test "$rc" -eq 1
check "the terminal names the server and its reason" \
  grep -qF "run: ServerOvimetra did not start: Порт $port для связи с мониторами занят другой программой. Сервер не запущен." "$work/err"
check "the demo does not say it is up" bash -c "! grep -q 'the demo is up' '$work/out'"
check "the monitor was not started" test ! -e "$build/demo/run/MonitorOvimetra.lock"
check "the reports program was not started" test ! -e "$build/demo/run/ReportOvimetra.lock"
check "the server is gone: its lock is free" flock -n "$build/demo/run/ServerOvimetra.lock" true
kill "$holder" 2>/dev/null
holder=

# --- A user's alias: found before the sample's, also when registered after the start.
user_aliases=$HOME/.config/ovimetra/aliases.ini
mkdir -p "$build/server"
# The server of 'scripts/run server', not listening (a port outside 0..65535), at its first start.
printf '[MAIN]\r\nPORT=70000\r\n' >"$build/server/config_srv.ini"
rm -f "$build/aliases.ini"
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$src/scripts/run" server >"$work/out" 2>"$work/err" &
run=$!
while kill -0 "$run" 2>/dev/null && ! grep -qs '^up' "$XDG_RUNTIME_DIR/start-states/ServerOvimetra"; do sleep 0.1; done
cat "$work/err"
check "the server started on the sample database" grep -qs '^up' "$XDG_RUNTIME_DIR/start-states/ServerOvimetra"
check "the terminal says the alias has no database and where to register it" \
  grep -qF "To use your own database, register its directory in $user_aliases" "$work/err"
check "the user's alias file is left alone: not made" test ! -e "$user_aliases"
pid=
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" = "$build/server/ServerOvimetra" ] && pid=${p#/proc/}
done
env_of=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n 's/^OVIMETRA_ALIASES=//p')
check "the server reads the user's alias file first, then the sample's ($env_of)" \
  test "$env_of" = "$user_aliases:$build/aliases.ini"
kill "$pid" 2>/dev/null
wait "$run"

# What the server then finds with that list: a name registered in the user's file after the start
# (its own database), and the sample's alias until the user registers it.
"$build/tools/sample-db/ovimetra-sampledb" "$work/site" --empty --alias Later >/dev/null
check "the tool registered the new site in the user's file" grep -qF "Later=$work/site" "$user_aliases"
for alias in Later Ovimetra; do
  printf '[DATABASE]\r\nALIAS=%s\r\nPACK=NO\r\n[MAIN]\r\nPORT=70000\r\n' "$alias" >"$build/server/config_srv.ini"
  rm -f "$work/state"
  (cd "$build/server" && OVIMETRA_ALIASES="$env_of" OVIMETRA_START_STATE="$work/state" exec ./ServerOvimetra) &
  server=$!
  while kill -0 "$server" 2>/dev/null && [ ! -s "$work/state" ]; do sleep 0.1; done
  check "the server opens the database of $alias: $(head -c 200 "$work/state" 2>/dev/null)" grep -qs '^up' "$work/state"
  kill "$server" 2>/dev/null
  wait "$server"
done

# --- Each command on a fresh home folder: nothing of the user's is written; a failed start
# under 'all' (the server's monitor port held here) leaves no program behind.
# The programs of the build folder that are running, by their pids.
left_behind() {
  local p
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in "$build"/*) printf '%s ' "${p#/proc/}" ;; esac
  done
}
exec 3< <(exec python3 -c 'import signal, socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
signal.pause()')
holder=$!
read -r -t 120 port <&3
for command in server reports all; do
  export HOME=$work/home-$command XDG_RUNTIME_DIR=$work/runtime-$command
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  # The server's monitor port: held for 'all', none listening for the others (outside 0..65535).
  printf '[MAIN]\r\nPORT=%s\r\n' "$([ "$command" = all ] && echo "$port" || echo 70000)" >"$build/server/config_srv.ini"
  # No sample yet: the tool that makes it registers its alias.
  rm -rf "$build/reports/config_rpt.ini" "$build/aliases.ini" "$build/sample-db"
  rc=0
  if [ "$command" = all ]; then
    timeout 120 "$src/scripts/run" all >"$work/out" 2>"$work/err" || rc=$?
    cat "$work/err"
    check "run all: fails when the server does not start (exit code $rc)" test "$rc" -eq 1
    check "run all: names the server's failure" grep -qF "run: ServerOvimetra did not start: " "$work/err"
    left=$(left_behind)
    check "run all: no program left behind (${left:-none})" test -z "$left"
    check "run all: the server's lock is free" flock -n "$XDG_RUNTIME_DIR/ServerOvimetra.lock" true
    [ -n "$left" ] && kill $left 2>/dev/null
  else
    name=$([ "$command" = server ] && echo ServerOvimetra || echo ReportOvimetra)
    "$src/scripts/run" "$command" >"$work/out" 2>"$work/err" &
    run=$!
    for _ in $(seq 1200); do
      grep -qs '^up' "$XDG_RUNTIME_DIR/start-states/$name" && break
      kill -0 "$run" 2>/dev/null || break
      sleep 0.1
    done
    check "run $command: $name started" grep -qs '^up' "$XDG_RUNTIME_DIR/start-states/$name"
    left=$(left_behind)
    [ -n "$left" ] && kill $left 2>/dev/null
    wait "$run"
  fi
  check "run $command: the sample's alias is in the build folder" grep -qF "Ovimetra=$build/sample-db" "$build/aliases.ini"
  check "run $command: the user's alias file is not made" test ! -e "$HOME/.config/ovimetra/aliases.ini"
done
exit "$failed"
