#!/usr/bin/env bash
# Fault tests of the server host, driven across loopback by `veskhost load`:
#
#   soak    logins of every kind (typed passwords against every stored kind,
#           the hash-stored users' first logins syncing; direct-form answers of
#           every kind) at 16 clients against one server host, right and wrong
#           passwords: every verdict right, the server's count of successes and
#           failures equal to the right and wrong passwords sent, every
#           acknowledged sync in the directory, the server's allocations
#           balanced, its RSS after warm-up and at the end (a gross growth
#           fails: more than twice the warm-up figure plus 64 MiB);
#   kill    kill -9 of the server host in the middle of a stream of syncs:
#           every sync the load saw acknowledged is in the directory, the
#           directory passes its integrity check, a restarted host checks
#           answers against every stored password and syncs again;
#   silent  500 connections that never send a hello, held open while 16
#           clients log in: every login right (their p99 is printed, never
#           judged), each silent connection closed by a time-out error frame
#           once its hello is overdue, and none before;
#   held    1,000 attempts at once, held after their hellos until the server's
#           count of running attempts reads 1,000: all served, the server's RSS
#           printed (the target is 128 MiB; above 192 MiB fails).
#
#   stage-faults.sh [CASE...]    (every case when none is named)
#
# FAULTS_SOAK_LOGINS: the soak's logins (default 100000, about a minute on two
# busy cores; fewer for a quick look).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib.sh

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(soak kill silent held)
for c in "${cases[@]}"; do
  case $c in
    soak | kill | silent | held) ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
soak_logins=${FAULTS_SOAK_LOGINS:-100000}
[[ $soak_logins =~ ^[0-9]+$ ]] && [ "$soak_logins" -ge 2000 ] && [ "$soak_logins" -le 10000000 ] ||
  { echo "faults: FAULTS_SOAK_LOGINS: a count from 2000 to 10000000" >&2; exit 2; }

cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target veskhost pwdlsm pwdlcm >/dev/null
veskhost=$root/build/native/host/veskhost/veskhost
started=$SECONDS
lib_init faults

# A thousand connections on each side, plus the directory and the log.
hard=$(ulimit -H -n)
want=4096
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || want=$hard
[ "$(ulimit -S -n)" -ge "$want" ] 2>/dev/null || ulimit -S -n "$want"
[ "$(ulimit -S -n)" -ge 2200 ] || die "2200 file descriptors are needed and the hard limit is $hard"

# --- Reading figures ---------------------------------------------------------------

get() { json "$2" <<<"$1"; }  # json path

expect_eq() {  # what actual expected
  [ "$2" = "$3" ] || die "$1: $2, expected $3"
}
expect_ge() {  # what actual least
  [ "$2" -ge "$3" ] || die "$1: $2, expected at least $3"
}

rss_kib() { ps -o rss= -p "$1" | tr -d ' '; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# --- Server hosts ---------------------------------------------------------------------

"$veskhost" tls-init "$work/tls" >/dev/null
tls=$work/tls
head -c 32 /dev/urandom >"$work/broker.key"

serve_on() {  # name directory [serve options...]
  local name=$1 dir=$2
  shift 2
  start_serve "$name" "$tls" --directory "$dir" --penalty-exempt 127.0.0.1 "$@"
}


# --- Loads ------------------------------------------------------------------------------

# Starts `veskhost load` against a server host, its id in load_pid, its
# standard input the caller's (a background command's would be /dev/null).
# Every load runs in the background, so that a signal to this script is taken
# at once.
load_pid=""
start_load() {  # name server [load options...]
  local name=$1 server=$2
  shift 2
  "$veskhost" load --connect "${serve_addr[$server]}" --tls-ca "$tls/ca.pem" --json "$@" \
    <&0 >"$work/$name.out" 2>"$work/$name.err" &
  load_pid=$!
  started_child "$load_pid"
}
# Waits for it: its report in $work/NAME.report, its exit code in load_rc.
load_rc=0
finish_load() {  # name pid
  load_rc=0
  reap "$2" || load_rc=$?
  jq -e -c . "$work/$1.out" >"$work/$1.report" 2>/dev/null || die "$1: no report (exit code $load_rc)"
}
run_load() {  # name server [load options...]
  start_load "$@"
  finish_load "$1" "$load_pid"
}

# Every login of the report got a right verdict, and there were so many.
expect_clean() {  # name logins
  local r
  r=$(cat "$work/$1.report")
  expect_eq "$1: logins" "$(get "$r" logins)" "$2"
  expect_eq "$1: right verdicts" "$(get "$r" right)" "$2"
  if jq -e '(.failures // {}) | length > 0' <<<"$r" >/dev/null; then die "$1: failures: $(jq -c .failures <<<"$r")"; fi
  expect_eq "$1: exit code" "$load_rc" 0
}

rate() { awk -v r="$(get "$(cat "$work/$1.report")" logins_per_second)" 'BEGIN { printf "%.0f", r }'; }
latency() { awk -v v="$(get "$(cat "$work/$1.report")" "latency_ms.$2")" 'BEGIN { printf "%.1f", v }'; }

# --- Users ------------------------------------------------------------------------------

# password NAME-PREFIX NUMBER: the user's password, "pw-" and the name; a crypt
# user's is shorter, since a crypt text proves only 8 characters and a longer
# password is never synced against one.
password() {
  if [ "$1" = crypt ]; then printf 'cr-%04d' "$2"; else printf 'pw-%s%04d' "$1" "$2"; fi
}

# users NAME-PREFIX COUNT FILE: "name:password" lines.
users_file() {
  local i
  for ((i = 1; i <= $2; i++)); do printf '%s%04d:%s\n' "$1" "$i" "$(password "$1" "$i")"; done >"$3"
}

# The users holding a synced (or set) password value, one name a line.
holding_password() {  # directory
  "$veskhost" user list --directory "$1" | awk -F '\t' '$2 ~ /(^|, )password(,|$)/ { print $1 }' | sort
}

integrity() {  # what directory
  local got
  got=$(sqlite3 "$2" 'PRAGMA integrity_check;' 2>&1) || die "$1: sqlite3 could not check $2: $got"
  expect_eq "$1: integrity check" "$got" ok
}

# --- soak -----------------------------------------------------------------------------

case_soak() {
  local per=20 wrong_every=7 kind i name dir=$work/soak.db ldif=$work/soak.ldif
  : >"$ldif"
  # One LDIF for the kinds a userPassword can carry; the password value and
  # the Galt hash by `user set`.
  for kind in plain sha1 md5 crypt ssha; do
    for ((i = 1; i <= per; i++)); do
      printf -v name '%s%04d' "$kind" "$i"
      printf 'dn: uid=%s,o=soak\nuid: %s\nuserPassword: %s\n\n' "$name" "$name" \
        "$("$veskhost" hash --scheme "$kind" --format ldap --password "$(password "$kind" "$i")")" >>"$ldif"
    done
  done
  "$veskhost" user import --ldif "$ldif" --directory "$dir" >/dev/null
  for ((i = 1; i <= per / 2; i++)); do
    printf -v name 'value%04d' "$i"
    "$veskhost" user set "$name" --password "pw-$name" --directory "$dir" >/dev/null
    printf -v name 'galt%04d' "$i"
    "$veskhost" user set "$name" --hash galt --password "pw-$name" --directory "$dir" >/dev/null
  done
  for kind in plain sha1 md5 crypt ssha; do users_file "$kind" "$per" "$work/soak-$kind.users"; done
  users_file value $((per / 2)) "$work/soak-value.users"
  users_file galt $((per / 2)) "$work/soak-galt.users"
  # Direct-form answers are checked only against a stored plain password,
  # which the Galt-only users never gain: their logins ask for no sync.
  cat "$work"/soak-{plain,sha1,md5,crypt,ssha,value}.users >"$work/soak-answers.users"
  cat "$work"/soak-answers.users "$work/soak-galt.users" >"$work/soak-all.users"
  local n_all n_hashed
  n_all=$(wc -l <"$work/soak-all.users")
  n_hashed=$((4 * per))
  # Each user gets three typed logins in the first run; with the user count
  # not a multiple of wrong_every at least one of them is right.
  [ $((n_all % wrong_every)) -ne 0 ] || die "soak: $n_all users is a multiple of $wrong_every"

  # A kept connection carries many users' logins here, every 7th one wrong:
  # the limit on a connection's failed logins is for a guesser, not for them.
  serve_on soak "$dir" --broker-key "$work/broker.key" --max-auth-tries 1000
  local pid=${serve_pid[soak]}
  say "soak: $n_all users (plain, SHA-1, MD5, crypt, salted SHA-1, password value, Galt), $soak_logins logins at 16 clients, every ${wrong_every}th password wrong"

  # Runs: name users answer(- for typed) reuse(0|1) logins
  local first=$((3 * n_all))
  local runs=("typed-syncs soak-all - 0 $first")
  local rest=(
    "typed-reuse soak-all - 1" "chap soak-answers chap 0" "mschap-nt soak-answers mschap-nt 1"
    "mschap-lm soak-answers mschap-lm 0" "cifs-nt soak-answers cifs-nt 1" "cifs-lm soak-answers cifs-lm 0"
    "afp soak-answers afp 1" "afp2 soak-answers afp2 0" "vesk-pelu soak-answers vesk-pelu 1"
    "hedra-pivo soak-answers hedra-pivo 0"
  )
  local each=$(((soak_logins - first) / ${#rest[@]}))
  [ "$each" -ge 100 ] || die "soak: $soak_logins logins leave too few for each kind"
  for r in "${rest[@]}"; do runs+=("$r $each"); done

  local run label users answer reuse logins args total=0 wrongs=0 warm="" rss samples=""
  local t0 t1 spent=0
  for run in "${runs[@]}"; do
    read -r label users answer reuse logins <<<"$run"
    args=(--users "$work/$users.users" --concurrency 16 --logins "$logins" --wrong-every "$wrong_every"
          --time-limit 300 --acknowledged-syncs "$work/soak-$label.acks")
    [ "$answer" = - ] || args+=(--answer "$answer")
    [ "$answer" != hedra-pivo ] || args+=(--broker-key "$work/broker.key")
    [ "$reuse" = 0 ] || args+=(--reuse)
    t0=$(date +%s.%N)
    run_load "soak-$label" soak "${args[@]}"
    t1=$(date +%s.%N)
    expect_clean "soak-$label" "$logins"
    spent=$(awk -v s="$spent" -v a="$t0" -v b="$t1" 'BEGIN { print s + b - a }')
    total=$((total + logins))
    wrongs=$((wrongs + logins / wrong_every))
    rss=$(rss_kib "$pid")
    samples+=" $rss"
    # Warm: a full-size run has passed through the server's threads, its TLS
    # and its directory connections, beyond the first run's syncs.
    [ "$label" != typed-reuse ] || warm=$rss
    printf 'faults: soak: %-12s %6d logins %s, %5s/s, p99 %6s ms; server RSS %s\n' "$label" "$logins" \
      "$([ "$reuse" = 1 ] && echo 'kept connections' || echo 'a connection each')" "$(rate "soak-$label")" \
      "$(latency "soak-$label" p99)" "$(mib "$rss")"
  done

  local a acks
  a=$(accounting soak)
  acks=$(cat "$work"/soak-*.acks | wc -l)
  expect_eq "soak: attempts that succeeded" "$(get "$a" attempts.succeeded)" $((total - wrongs))
  expect_eq "soak: attempts that failed (wrong passwords)" "$(get "$a" attempts.failed)" "$wrongs"
  expect_eq "soak: attempts without an end" "$(get "$a" attempts.without_end)" 0
  expect_eq "soak: attempts with MAF_End missing or repeated" "$(get "$a" attempts.end_mismatches)" 0
  expect_eq "soak: unknown users" "$(get "$a" attempts.unknown_user)" 0
  expect_eq "soak: allocations left unfreed" "$(get "$a" allocations.outstanding)" 0
  expect_eq "soak: bytes left unfreed" "$(get "$a" allocations.outstanding_bytes)" 0
  expect_eq "soak: syncs stored (the load's acknowledged ones)" "$(get "$a" syncs.stored)" "$acks"
  expect_eq "soak: syncs failed" "$(get "$a" syncs.failed)" 0
  stop_serve soak
  integrity soak "$dir"

  # Every acknowledged sync is in the directory, and every hash-stored user
  # (other than Galt's) has synced.
  holding_password "$dir" >"$work/soak.holding"
  local missing
  missing=$(cat "$work"/soak-*.acks | sort -u | comm -23 - "$work/soak.holding")
  [ -z "$missing" ] || die "soak: acknowledged syncs missing from the directory: $(echo $missing)"
  expect_eq "soak: hash-stored users holding their synced password" \
    "$(grep -c -E '^(sha1|md5|crypt|ssha)' "$work/soak.holding")" "$n_hashed"

  local end=${samples##* }
  say "soak: $total logins ($wrongs with a wrong password), every verdict right, $acks syncs acknowledged and stored," \
    "allocations balanced ($(get "$a" allocations.calls) calls)"
  say "soak: $(awk -v n="$total" -v s="$spent" 'BEGIN { printf "%.0f", n / s }') logins/s over the runs;" \
    "server RSS after warm-up $(mib "$warm"), at the end $(mib "$end")"
  say "soak: server RSS after each run (KiB):$samples"
  [ "$end" -le $((2 * warm + 65536)) ] || die "soak: server RSS grew from $(mib "$warm") to $(mib "$end")"
}

# --- kill -9 in the middle of a stream of syncs ------------------------------------------

case_kill() {
  local n=4000 dir=$work/kill.db ldif=$work/kill.ldif value i
  # Every user stores the same salted SHA-1 value: each first login syncs, and
  # thousands are set up at the cost of one hash.
  value=$("$veskhost" hash --scheme ssha --format ldap --password pw-kill)
  awk -v n="$n" -v v="$value" 'BEGIN {
    for (i = 1; i <= n; i++) printf "dn: uid=k%04d,o=kill\nuid: k%04d\nuserPassword: %s\n\n", i, i, v }' >"$ldif"
  "$veskhost" user import --ldif "$ldif" --directory "$dir" >/dev/null
  awk -v n="$n" 'BEGIN { for (i = 1; i <= n; i++) printf "k%04d:pw-kill\n", i }' >"$work/kill.users"

  serve_on kill "$dir"
  local pid=${serve_pid[kill]} acks=$work/kill.acks stream
  start_load kill kill --users "$work/kill.users" --concurrency 8 --logins "$n" --time-limit 300 \
    --acknowledged-syncs "$acks"
  stream=$load_pid
  # The kill comes once a few hundred syncs are acknowledged, with thousands to go.
  for ((i = 0; i < 1200; i++)); do
    [ -s "$acks" ] && [ "$(wc -l <"$acks")" -ge 300 ] && break
    alive "$stream" || die "kill: the stream of syncs ended before the kill"
    sleep 0.05
  done
  [ "$i" -lt 1200 ] || die "kill: fewer than 300 syncs acknowledged in 60 s"
  kill -KILL "$pid"
  reap "$pid" || true
  exec {serve_ready[kill]}<&-
  finish_load kill "$stream"
  local r acked stored extra
  r=$(cat "$work/kill.report")
  expect_eq "kill: the load's exit code (logins cut off by the kill)" "$load_rc" 1
  expect_eq "kill: wrong verdicts" "$(get "$r" wrong)" 0
  sort -u "$acks" >"$work/kill.acked"
  acked=$(wc -l <"$work/kill.acked")
  expect_eq "kill: acknowledged syncs, each once" "$(wc -l <"$acks")" "$acked"
  expect_ge "kill: right verdicts (each acknowledged sync's login among them)" "$(get "$r" right)" "$acked"
  [ "$(get "$r" right)" -lt "$n" ] || die "kill: every login succeeded: the kill came after the stream"

  integrity "kill: after kill -9" "$dir"
  holding_password "$dir" >"$work/kill.holding"
  missing=$(comm -23 "$work/kill.acked" "$work/kill.holding")
  [ -z "$missing" ] || die "kill: acknowledged syncs missing from the directory: $(echo $missing)"
  stored=$(wc -l <"$work/kill.holding")
  extra=$((stored - acked))

  # Restarted, the host checks CHAP answers, which only the synced passwords
  # can match, for every user holding one, and syncs the first users that
  # never logged in.
  serve_on kill-again "$dir"
  sed 's/$/:pw-kill/' "$work/kill.holding" >"$work/kill-stored.users"
  run_load kill-stored kill-again --users "$work/kill-stored.users" --concurrency 8 --logins "$stored" --answer chap \
    --time-limit 300
  expect_clean kill-stored "$stored"
  comm -13 "$work/kill.holding" <(cut -d: -f1 "$work/kill.users" | sort) | awk 'NR <= 200' | sed 's/$/:pw-kill/' \
    >"$work/kill-rest.users"
  local rest
  rest=$(wc -l <"$work/kill-rest.users")
  run_load kill-rest kill-again --users "$work/kill-rest.users" --concurrency 8 --logins "$rest" --time-limit 300 \
    --acknowledged-syncs "$work/kill-rest.acks"
  expect_clean kill-rest "$rest"
  expect_eq "kill: syncs acknowledged after the restart" "$(sort -u "$work/kill-rest.acks" | wc -l)" "$rest"
  stop_serve kill-again
  integrity "kill: after the restart" "$dir"
  say "kill: kill -9 after $acked acknowledged syncs ($(get "$r" logins) logins made, $(get "$r" right) succeeded," \
    "the rest cut off); the directory holds all $acked and $extra more whose acknowledgement the kill cut off;" \
    "integrity ok; restarted, $stored CHAP answers against the synced passwords and $rest new syncs, all right"
}

# --- silent connections -------------------------------------------------------------------

# The server hosts of the last two cases: users holding plain passwords.
few_users() {  # directory users-file
  users_file p 64 "$2"
  sed 's/^\([^:]*\):\(.*\)$/dn: uid=\1,o=few\nuid: \1\nuserPassword: {CLEARTEXT}\2\n/' "$2" >"$work/few.ldif"
  "$veskhost" user import --ldif "$work/few.ldif" --directory "$1" >/dev/null
}

case_silent() {
  local n=500 hello=30 dir=$work/silent.db i a silent_pid
  few_users "$dir" "$work/silent.users"
  serve_on silent "$dir" --message-timeout "$hello"
  start_load silent-conns silent --silent --concurrency "$n" --logins "$n" --timeout $((hello + 30)) \
    --time-limit $((hello + 120))
  silent_pid=$load_pid
  for ((i = 0; i < 300; i++)); do
    a=$(accounting silent)
    [ "$(get "$a" connections.open)" -ge "$n" ] && break
    alive "$silent_pid" || die "silent: the silent connections ended before all $n were open"
    sleep 0.2
  done
  [ "$i" -lt 300 ] || die "silent: fewer than $n connections open after 60 s"
  expect_eq "silent: connections timed out before the logins" "$(get "$a" connections.refused.timed_out)" 0

  run_load silent-logins silent --users "$work/silent.users" --concurrency 16 --seconds 5 --wrong-every 7
  local logins
  logins=$(get "$(cat "$work/silent-logins.report")" logins)
  expect_clean silent-logins "$logins"
  # Still all open: the logins ran beside every one of them.
  a=$(accounting silent)
  expect_eq "silent: connections timed out during the logins" "$(get "$a" connections.refused.timed_out)" 0
  expect_ge "silent: connections open after the logins" "$(get "$a" connections.open)" "$n"

  finish_load silent-conns "$silent_pid"
  # Right: closed by the server with a time-out error frame before the load's own time-out.
  expect_clean silent-conns "$n"
  local r p50
  r=$(cat "$work/silent-conns.report")
  p50=$(get "$r" latency_ms.p50)
  awk -v p="$p50" -v t="$hello" 'BEGIN { exit !(p >= t * 1000) }' ||
    die "silent: half the silent connections were closed within $p50 ms, before the $hello s hello time-out"
  a=$(accounting silent)
  expect_eq "silent: connections the server closed for an overdue hello" \
    "$(get "$a" connections.refused.timed_out)" "$n"
  expect_eq "silent: allocations left unfreed" "$(get "$a" allocations.outstanding)" 0
  stop_serve silent
  say "silent: $n connections without a hello held open while 16 clients made $logins logins ($(rate silent-logins)/s)," \
    "every verdict right: p50 $(latency silent-logins p50) ms, p99 $(latency silent-logins p99) ms," \
    "max $(latency silent-logins max) ms; each silent connection closed with a time-out frame after" \
    "$(latency silent-conns p50) ms (p50), $(latency silent-conns max) ms at most, its hello due after $hello s"
}

# --- 1,000 attempts at once --------------------------------------------------------------

case_held() {
  local n=1000 dir=$work/held.db i a gate held_pid running=0
  few_users "$dir" "$work/held.users"
  serve_on held "$dir" --max-attempts "$n" --message-timeout 120 --max-startups $((2 * n))
  local base
  base=$(rss_kib "${serve_pid[held]}")
  # The gate opens when a line comes; opened for reading and writing, the
  # pipe never blocks this shell, and never ends while it is held.
  mkfifo "$work/held.gate"
  exec {gate}<>"$work/held.gate"
  start_load held held --users "$work/held.users" --concurrency "$n" --logins "$n" --hold-after-hello \
    --timeout 120 --time-limit 300 <"$work/held.gate"
  held_pid=$load_pid
  for ((i = 0; i < 600; i++)); do
    a=$(accounting held)
    running=$(get "$a" attempts.running)
    [ "$running" -ge "$n" ] && break
    alive "$held_pid" || die "held: the load ended with $running attempts running"
    sleep 0.2
  done
  [ "$i" -lt 600 ] || die "held: $running attempts running after 120 s, not $n"
  local rss
  rss=$(rss_kib "${serve_pid[held]}")
  echo >&"$gate"
  exec {gate}>&-
  finish_load held "$held_pid"
  expect_clean held "$n"
  a=$(accounting held)
  expect_eq "held: peak of attempts at once" "$(get "$a" attempts.peak)" "$n"
  expect_eq "held: attempts refused as busy" "$(get "$a" connections.refused.busy)" 0
  expect_eq "held: allocations left unfreed" "$(get "$a" allocations.outstanding)" 0
  stop_serve held
  say "held: $n attempts running at once, all served; server RSS $(mib "$rss") with all of them held" \
    "($(mib "$base") idle); target 128 MiB"
  [ "$rss" -le $((192 * 1024)) ] || die "held: server RSS $(mib "$rss") with $n attempts, far above 128 MiB"
}

for c in "${cases[@]}"; do "case_$c"; done
say "every case passed in $((SECONDS - started)) s"
