# What the stage scripts share, sourced after `set -euo pipefail`: messages and
# the way out, a work folder removed on every way out, and server hosts started
# in the background, waited for by their readiness line and stopped.
#
#   lib_init NAME        messages start "NAME: "; makes $work and sets the traps
#   say TEXT / die TEXT  a message; die ends the script with status 1
#   on_exit COMMAND      also run COMMAND on the way out (before $work goes)
#   start_serve NAME TLS-DIR [SERVE-OPTION...]
#                        `veskhost serve` on a free loopback port, its log in
#                        $work/NAME.log; returns once it listens, with
#                        serve_addr[NAME] and serve_pid[NAME] set
#   end_serve NAME       SIGTERM; its exit code (124: still running after 30 s)
#   stop_serve NAME      the same, and dies unless it exited 0
#   accounting NAME      the server's accounting: asked for with SIGUSR1, its
#                        line read from its log (dies after 20 s without one)
#   listening_address    the address in a server's readiness line (stdin)
#   alive PID / reap PID / stop_pid PID   a child: running? / wait / TERM, KILL
#   wait_for SECONDS COMMAND...           polls until the command succeeds
#   json PATH            a field of the JSON on standard input (jq); fails when absent
#
# Needs $veskhost for start_serve, jq for json.

lib_name=stage
work=""
children=()  # every process started in the background and not yet reaped
lib_exit_hooks=()
declare -A serve_pid serve_addr serve_ready
serve_wrap=()  # a command that start_serve runs the server under (taskset -c 0)

say() { echo "$lib_name: $*"; }
die() {
  local f
  echo "$lib_name: FAILED: $*" >&2
  if [ -n "$work" ]; then
    for f in "$work"/*.err; do
      [ -s "$f" ] && { echo "--- $(basename "$f"):" >&2; tail -n 5 "$f" >&2; }
    done
  fi
  exit 1
}

on_exit() { lib_exit_hooks+=("$*"); }

lib_cleanup() {
  local rc=$? pid hook
  trap - EXIT
  set +e
  for pid in "${children[@]}"; do stop_pid "$pid"; done
  for hook in "${lib_exit_hooks[@]}"; do eval "$hook" >/dev/null 2>&1; done
  [ -z "$work" ] || rm -rf "$work"
  exit "$rc"
}

# A short folder name: slapd's ldapi socket may live in it.
lib_init() {
  lib_name=$1
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap lib_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

# Bash reaps its children as they end and keeps their status for `wait`, so a
# child that has ended no longer takes a signal.
alive() { kill -0 "$1" 2>/dev/null; }

started_child() { children+=("$1"); }
# Waits for a child and forgets it, so that its id, once free, is never signalled.
reap() {  # pid; returns its exit code
  local pid=$1 rc=0 kept=() p
  { wait "$pid"; } 2>/dev/null || rc=$?
  for p in "${children[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  children=("${kept[@]}")
  return "$rc"
}
stop_pid() {  # pid: TERM, KILL after 15 s; reaped either way
  local pid=$1 i
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do alive "$pid" || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  reap "$pid" || true
}

wait_for() {  # seconds command...
  local limit=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$limit" ] || return 1
    sleep 0.1
  done
}

json() { jq -e -r "getpath(\"$1\" | split(\".\"))" || die "no $1 in the JSON"; }

# The one reading of a server's readiness line.
listening_address() {
  local line
  IFS= read -r line || return 1
  [[ $line == "listening on "?* ]] || return 1
  echo "${line#listening on }"
}

start_serve() {  # name tls-dir [serve options...]
  local name=$1 tls=$2 fd line address
  shift 2
  rm -f "$work/$name.ready"
  mkfifo "$work/$name.ready"
  # The host hears SIGTERM should this script die without running its trap.
  "${serve_wrap[@]}" setpriv --pdeathsig TERM "$veskhost" serve --listen 127.0.0.1:0 --tls-cert "$tls/server.pem" \
    --tls-key "$tls/server.key" --log "$work/$name.log" "$@" >"$work/$name.ready" 2>"$work/$name.err" &
  serve_pid[$name]=$!
  started_child $!
  exec {fd}<"$work/$name.ready"
  # Kept open while the server runs, so that it never writes into a closed pipe.
  serve_ready[$name]=$fd
  read -r -t 60 -u "$fd" line || die "$name: the server host did not say where it listens within 60 s"
  address=$(listening_address <<<"$line") || die "$name: unexpected readiness line: $line"
  serve_addr[$name]=$address
}

end_serve() {  # name: SIGTERM; returns its exit code, or 124 (and KILL) when it runs on 30 s after
  local name=$1 pid=${serve_pid[$1]} i rc=0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 600; i++)); do alive "$pid" || break; sleep 0.05; done
  if alive "$pid"; then
    stop_pid "$pid"
    rc=124
  else
    reap "$pid" || rc=$?
  fi
  exec {serve_ready[$name]}<&-
  return "$rc"
}
stop_serve() {  # name: end_serve, and a clean exit
  local rc=0
  end_serve "$1" || rc=$?
  [ "$rc" -ne 124 ] || die "$1: still running 30 s after SIGTERM"
  [ "$rc" -eq 0 ] || die "$1: exit code $rc after SIGTERM, expected 0"
}

accounting() {  # name
  local name=$1 log=$work/$1.log pattern='"event":"accounting".*}$' before i
  before=$(grep -c "$pattern" "$log" || true)
  kill -USR1 "${serve_pid[$name]}"
  for ((i = 0; i < 400; i++)); do
    [ "$(grep -c "$pattern" "$log" || true)" -gt "$before" ] && break
    sleep 0.05
  done
  [ "$i" -lt 400 ] || die "$name: no accounting within 20 s of SIGUSR1"
  grep "$pattern" "$log" | tail -n 1
}
