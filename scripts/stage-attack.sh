#!/usr/bin/env bash
# A server host under attack, driven across loopback by `veskhost load` from
# many addresses of 127.0.0.0/8, while clients of other addresses log in:
#
#   guess    one source guesses one user's password as fast as it can: it is
#            penalised, gets few verdicts after its first penalty, and the 8
#            other clients get every verdict right with their p99 near the
#            same load without the guesser (ratio printed);
#   trickle  64 attempts from one source each send a frame per interval: they
#            hold at most that source's cap of slots, and no other client is
#            ever answered "busy";
#   preauth  connections that never get past their hello, a third each silent
#            TCP, TLS client hellos trickled a byte at a time, and completed
#            handshakes that never send a hello, from 100 sources: the other
#            clients' logins all succeed, their p99 beside unloaded (ratio
#            printed), the server's threads and RSS printed;
#   held     the same connections with the limits raised so that every one
#            is held open at once (its sources exempt from penalties): the
#            clients' logins all succeed, p99 ratio, server threads (judged:
#            at most its attempt workers + 8) and RSS printed;
#   unknown  for each stored kind, an unknown user's exchange (the records,
#            the hash asked for, as the client module traces them) is the same
#            as a known user's of that kind with a wrong password;
#   timing   known users of every stored kind (typing wrong passwords) and
#            fresh unknown names in turn, one at a time, on a SQLite directory
#            and on slapd: the time from the hello to the server's first
#            message and to the verdict, medians and two-sample tests (Mann-
#            Whitney z, Kolmogorov-Smirnov p) printed; judged by the verdicts.
#
#   stage-attack.sh [full] [CASE...]
#
# Without `full`, a short run (as CI makes): judged by the verdicts and the
# qualitative targets; the ratios are printed, never judged. `full` makes the
# runs the targets are stated for (60 s of guessing, 10,000 connections before
# their hello); its figures are for the note, made by hand.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib.sh

full=0
if [ "${1:-}" = full ]; then
  full=1
  shift
fi
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(guess trickle preauth held unknown timing)
for c in "${cases[@]}"; do
  case $c in
    guess | trickle | preauth | held | unknown | timing) ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
if [ $full -eq 1 ]; then
  seconds=60 preauth=10000 preauth_sources=100 interval=2 timing_attempts=2000
else
  seconds=4 preauth=300 preauth_sources=30 interval=1 timing_attempts=60
fi

cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target veskhost pwdlsm pwdlcm >/dev/null
veskhost=$root/build/native/host/veskhost/veskhost
lib_init attack

hard=$(ulimit -H -n)
want=$((preauth * 2 + 4096))
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || want=$hard
[ "$(ulimit -S -n)" -ge "$want" ] 2>/dev/null || ulimit -S -n "$want"

get() { json "$2" <<<"$1"; }  # json path
expect_eq() { [ "$2" = "$3" ] || die "$1: $2, expected $3"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

"$veskhost" tls-init "$work/tls" >/dev/null
tls=$work/tls

serve_on() {  # name directory [serve options...]
  local name=$1 dir=$2
  shift 2
  start_serve "$name" "$tls" --directory "$dir" "$@"
}
threads() { ps -o nlwp= -p "$1" | tr -d ' '; }
rss_mib() { ps -o rss= -p "$1" | awk '{ printf "%.1f", $1 / 1024 }'; }

load_pids=()
start_load() {  # name server [load options...]
  local name=$1 server=$2
  shift 2
  "$veskhost" load --connect "${serve_addr[$server]}" --tls-ca "$tls/ca.pem" --json "$@" \
    </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  load_pids+=($!)
  started_child $!
}
finish_loads() {  # waits for every load started
  local pid
  for pid in "${load_pids[@]}"; do
    if [[ " ${children[*]} " == *" $pid "* ]]; then reap "$pid" || true; fi
  done
  load_pids=()
}
report() { jq -e -c . "$work/$1.out" || die "$1: no report"; }
# Every login right (no failure of any name), at least one.
expect_clean() {
  local r
  r=$(report "$1")
  [ "$(get "$r" logins)" -gt 0 ] || die "$1: no logins"
  expect_eq "$1: right verdicts" "$(get "$r" right)" "$(get "$r" logins)"
  jq -e '(.failures // {}) | length == 0' <<<"$r" >/dev/null || die "$1: failures: $(jq -c .failures <<<"$r")"
}
p99() { get "$(report "$1")" latency_ms.p99; }

# Users: 8 with typed passwords for the clients, and the guessed one.
users_db=$work/users.db
: >"$work/clients.users"
for i in 1 2 3 4 5 6 7 8; do
  "$veskhost" user set "client$i" --password "pw-client$i" --directory "$users_db" >/dev/null
  echo "client$i:pw-client$i" >>"$work/clients.users"
done
"$veskhost" user set victim --password "Right Pass 7" --directory "$users_db" >/dev/null
echo "victim:Right Pass 7" >"$work/victim.users"

clients_pid=""
clients() {  # name server seconds: 8 clients from their own 8 addresses, a new connection each login
  start_load "$1" "$2" --users "$work/clients.users" --concurrency 8 --seconds "$3" --sources 127.0.1.1+8
  clients_pid=${load_pids[-1]}
}

# --- guess ---------------------------------------------------------------------------------

case_guess() {
  serve_on guess "$users_db"
  clients guess-base guess "$seconds"
  finish_loads
  expect_clean guess-base
  clients guess-clients guess "$seconds"
  start_load guess-guesser guess --users "$work/victim.users" --guess --concurrency 1 --seconds "$seconds" \
    --sources 127.0.0.2 --timeout 5
  finish_loads
  expect_clean guess-clients
  local log=$work/guess.log penalties after
  penalties=$(grep -c '"event":"penalty".*"source":"127.0.0.2/32"' "$log" || true)
  [ "$penalties" -ge 1 ] || die "guess: the guessing source was never penalised"
  # Verdicts the guesser got after its first penalty began: attempt lines of
  # its address that follow the first penalty line.
  after=$(awk '/"event":"penalty"/ && /127\.0\.0\.2\/32/ { seen = 1; next }
               seen && /"event":"attempt"/ && /"peer":"127\.0\.0\.2:/ { n++ } END { print n + 0 }' "$log")
  local verdicts
  verdicts=$(grep '"event":"attempt"' "$log" | grep -c '"peer":"127.0.0.2:' || true)
  say "guess: ${seconds} s, the guesser's verdicts $verdicts, after its first penalty $after (target at most 30)," \
    "penalties $penalties; clients' p99 $(p99 guess-clients) ms against $(p99 guess-base) ms unloaded," \
    "ratio $(ratio "$(p99 guess-clients)" "$(p99 guess-base)") (target at most 2)"
  if [ $full -eq 1 ] && [ "$after" -gt 30 ]; then die "guess: $after verdicts after the first penalty"; fi
  stop_serve guess
}

# --- trickle -------------------------------------------------------------------------------

case_trickle() {
  serve_on trickle "$users_db"
  start_load trickle-attackers trickle --trickle-attempt --concurrency 64 --logins 64 --sources 127.0.0.3 \
    --interval "$interval" --timeout 60 --time-limit 120
  # The clients start once the trickling source holds its slots.
  local i a running=0
  for ((i = 0; i < 400; i++)); do
    a=$(accounting trickle)
    running=$(get "$a" attempts.running)
    [ "$running" -ge 8 ] && break
    sleep 0.05
  done
  clients trickle-clients trickle "$seconds"
  a=$(accounting trickle)
  finish_loads
  expect_clean trickle-clients
  local peak busy
  peak=$(get "$a" attempts.peak)
  busy=$(grep '"reason":"server busy' "$work/trickle.log" | grep -vc '"peer":"127.0.0.3:' || true)
  say "trickle: 64 trickling attempts from one source held $running slots (its cap 8); peak attempts $peak;" \
    "busy refusals to other sources $busy; clients' p99 $(p99 trickle-clients) ms"
  [ "$running" -le 8 ] || die "trickle: one source held $running slots"
  [ "$busy" -eq 0 ] || die "trickle: $busy other clients were answered busy"
  stop_serve trickle
}

# --- preauth -------------------------------------------------------------------------------
# Once the clients are done, while the hostile connections are still held:
# the server's threads, RSS and accounting into the caller's th, rss and a;
# then every load ends and the clients' verdicts are judged.
after_clients() {  # server clients-name
  reap "$clients_pid" || true
  th=$(threads "${serve_pid[$1]}")
  rss=$(rss_mib "${serve_pid[$1]}")
  a=$(accounting "$1")
  finish_loads
  expect_clean "$2"
}


# Connections that never get past their hello, on a server: silent TCP, TLS
# client hellos trickled, completed handshakes with no hello; each kind from
# its own /24 of sources.
before_hello() {  # server count-of-each sources-of-each
  local server=$1 n=$2 per=$3
  start_load "$server-silent" "$server" --silent-tcp --concurrency "$n" --logins "$n" \
    --sources "127.0.2.1+$per" --timeout 60 --time-limit 120
  start_load "$server-trickle" "$server" --trickle-handshake --concurrency "$n" --logins "$n" \
    --sources "127.0.3.1+$per" --interval "$interval" --timeout 60 --time-limit 120
  start_load "$server-tls" "$server" --silent --concurrency "$n" --logins "$n" \
    --sources "127.0.4.1+$per" --timeout 60 --time-limit 120
}

case_preauth() {
  serve_on preauth "$users_db"
  clients preauth-base preauth "$seconds"
  finish_loads
  expect_clean preauth-base
  local third=$((preauth / 3)) per=$((preauth_sources / 3))
  before_hello preauth "$third" "$per"
  clients preauth-clients preauth "$seconds"
  local th rss a
  after_clients preauth preauth-clients
  say "preauth: $preauth connections before their hello from $preauth_sources sources; clients' p99" \
    "$(p99 preauth-clients) ms against $(p99 preauth-base) ms unloaded, ratio" \
    "$(ratio "$(p99 preauth-clients)" "$(p99 preauth-base)") (target at most 2); server threads $th, RSS $rss MiB;" \
    "refused: penalised $(get "$a" connections.refused.penalised), per-source cap" \
    "$(get "$a" connections.refused.source_startups), dropped $(get "$a" connections.refused.startups_dropped)," \
    "timed out $(get "$a" connections.refused.timed_out), TLS $(get "$a" connections.refused.tls)"
  stop_serve preauth
}

# --- held ----------------------------------------------------------------------------------

# Limits above the connections' count, so the server holds every one of them
# until its message time-out; the descriptor limit was raised above (the
# server inherits it).
held_workers=16
case_held() {
  local exempt=127.0.2.0/24,127.0.3.0/24,127.0.4.0/24
  serve_on held "$users_db" --max-connections $((preauth + 2000)) \
    --max-startups "$((preauth + 1000)):30:$((preauth + 2000))" --max-source-startups 400 \
    --message-timeout 60 --penalty-exempt "$exempt" --max-attempts "$held_workers"
  clients held-base held "$seconds"
  finish_loads
  expect_clean held-base
  local third=$((preauth / 3)) per=$((preauth_sources / 3)) i open=0 a
  before_hello held "$third" "$per"
  # The clients start once every hostile connection is held (bounded: the
  # hostile ones end at their time-out anyway).
  for ((i = 0; i < 600; i++)); do
    a=$(accounting held)
    open=$(get "$a" connections.open)
    [ "$open" -ge $((third * 3)) ] && break
    sleep 0.1
  done
  # Also measured here: by the clients' end the first may have timed out.
  local th_held rss_held
  th_held=$(threads "${serve_pid[held]}")
  rss_held=$(rss_mib "${serve_pid[held]}")
  clients held-clients held "$seconds"
  local th rss
  after_clients held held-clients
  say "held: $((third * 3)) connections before their hello from $((per * 3)) sources, $open held at once" \
    "(--max-connections $((preauth + 2000)) --max-startups $((preauth + 1000)):30:$((preauth + 2000))" \
    "--max-source-startups 400 --message-timeout 60 --penalty-exempt $exempt; descriptors $(ulimit -S -n));" \
    "clients' p99 $(p99 held-clients) ms against $(p99 held-base) ms unloaded, ratio" \
    "$(ratio "$(p99 held-clients)" "$(p99 held-base)") (target at most 2); server threads $th_held when all were held, $th after the clients" \
    "(target at most $((held_workers + 8))), RSS $rss_held MiB when all were held, $rss MiB after the clients" \
    "(target at most 256);" \
    "refused: per-source cap $(get "$a" connections.refused.source_startups), dropped" \
    "$(get "$a" connections.refused.startups_dropped), timed out $(get "$a" connections.refused.timed_out)"
  [ "$th" -le $((held_workers + 8)) ] && [ "$th_held" -le $((held_workers + 8)) ] ||
    die "held: $th_held, then $th server threads"
  # The memory target is stated for the full run's 10,000 connections.
  [ $full -eq 0 ] || awk -v r="$rss_held" 'BEGIN { exit !(r <= 256) }' ||
    die "held: RSS $rss_held MiB with every connection held"
  stop_serve held
}

# --- unknown -------------------------------------------------------------------------------

# The client module's trace of one login, the lines that tell what the server sent.
exchange() {  # server user
  # A failed login's exit code is 1: the verdict is not what is compared.
  { "$veskhost" login --json --trace --connect "${serve_addr[$1]}" --tls-ca "$tls/ca.pem" --user "$2" \
    --typed "not the password" 2>/dev/null || true; } | jq -c '[.trace[]? | (.text? // .) | select(type == "string" and test("replyLen|requested"))]'
}

case_unknown() {
  local kind dir known unknown1 unknown2
  for kind in value sha1 md5 crypt ssha galt; do
    dir=$work/unknown-$kind.db
    if [ "$kind" = value ]; then
      "$veskhost" user set known --password "pw-known" --directory "$dir" >/dev/null
    else
      "$veskhost" user set known --hash "$kind" --password "pw-known" --directory "$dir" >/dev/null
    fi
    serve_on "unknown-$kind" "$dir" --penalty-exempt 127.0.0.1
    known=$(exchange "unknown-$kind" known)
    unknown1=$(exchange "unknown-$kind" "nobody-$kind")
    unknown2=$(exchange "unknown-$kind" "nobody-$kind-2")
    [ "$known" != "[]" ] && [ -n "$known" ] || die "unknown: $kind: no trace of the known user's exchange"
    expect_eq "unknown: $kind: an unknown user's exchange" "$unknown1" "$known"
    expect_eq "unknown: $kind: another unknown user's exchange" "$unknown2" "$known"
    stop_serve "unknown-$kind"
    say "unknown: $kind: unknown users' exchange as a known user's: $known"
  done
}

# --- timing --------------------------------------------------------------------------------

timing_kinds=(value sha1 md5 crypt ssha galt)

# The known users, two of each stored kind, interleaved by kind.
timing_users() {  # directory options...
  local i kind hash
  : >"$work/timing.users"
  for i in 1 2; do
    for kind in "${timing_kinds[@]}"; do
      hash=(--hash "$kind")
      [ "$kind" = value ] && hash=()
      "$veskhost" user set "t$i-$kind" "${hash[@]}" --password "pw-t$i-$kind" "$@" >/dev/null ||
        die "timing: cannot store t$i-$kind"
      echo "t$i-$kind:pw-t$i-$kind" >>"$work/timing.users"
    done
  done
}

# Runs the timed attempts against a server host and prints the figures; fails
# only when a verdict is not the refusal every attempt must get.
timing_run() {  # label server
  local label=$1 r rc=0
  r=$("$veskhost" load --unknown-timing --connect "${serve_addr[$2]}" --tls-ca "$tls/ca.pem" --users "$work/timing.users" \
    --logins "$timing_attempts" --timeout 10 --time-limit 600 --json 2>"$work/timing-$label.err") || rc=$?
  [ -n "$r" ] || die "timing: $label: no report (exit $rc)"
  jq -r --arg name "$label" '
    def us: . * 10 | round / 10;
    def p: if . < 0.001 then "< 0.001" else (. * 1000 | round / 1000 | tostring) end;
    "timing: \($name): \(.attempts) attempts (\(.known.attempts) known, \(.unknown.attempts) unknown), \(.right) refused",
    "  first message: median known \(.known.first_message_us.p50 | us) us, unknown \(.unknown.first_message_us.p50 | us) us" +
      " (diff \(.first_message.median_diff_us | us) us); Mann-Whitney z \(.first_message.z * 100 | round / 100)," +
      " KS D \(.first_message.ks_d * 1000 | round / 1000) p \(.first_message.ks_p | p)",
    "  verdict:       median known \(.known.verdict_us.p50 | us) us, unknown \(.unknown.verdict_us.p50 | us) us" +
      " (diff \(.verdict.median_diff_us | us) us); Mann-Whitney z \(.verdict.z * 100 | round / 100)," +
      " KS D \(.verdict.ks_d * 1000 | round / 1000) p \(.verdict.ks_p | p)"' <<<"$r" ||
    die "timing: $label: an unreadable report: $r"
  [ "$rc" -eq 0 ] && [ "$(get "$r" right)" = "$(get "$r" attempts)" ] ||
    die "timing: $label: not every attempt refused: wrong $(get "$r" wrong), failures $(jq -c .failures <<<"$r")"
}

case_timing() {
  timing_users --directory "$work/timing.db"
  serve_on timing-sqlite "$work/timing.db" --penalty-exempt 127.0.0.1
  timing_run sqlite timing-sqlite
  stop_serve timing-sqlite

  local slapd_dir=$work/slapd env
  PATH=$PATH:/usr/sbin command -v slapd >/dev/null || die "timing: no slapd (run scripts/setup.sh)"
  on_exit "[ ! -f '$slapd_dir/settings' ] || bash scripts/slapd-test.sh stop '$slapd_dir'"
  env=$(bash scripts/slapd-test.sh start "$slapd_dir" --owner $$ --remove "$work") || die "timing: slapd did not start"
  setting() { sed -n "s/^$1=//p" <<<"$env"; }
  "$veskhost" directory-key "$work/directory.key" >/dev/null || die "timing: directory-key"
  local ldap=(--directory "$(setting LDAPS_URL)" --ldap-base "$(setting LDAP_BASE)"
    --ldap-bind-dn "$(setting LDAP_SERVICE_DN)" --ldap-password-file "$(setting LDAP_SERVICE_PASSWORD_FILE)"
    --ldap-ca "$(setting LDAP_CA)" --directory-key "$work/directory.key")
  # The site makes its people's entries; the hosts only add the method's values.
  local i kind
  for i in 1 2; do
    for kind in "${timing_kinds[@]}"; do
      printf 'dn: uid=t%s-%s,%s\nobjectClass: inetOrgPerson\ncn: t%s-%s\nsn: Timing\n\n' "$i" "$kind" \
        "$(setting LDAP_BASE)" "$i" "$kind"
    done
  done | PATH=$PATH:/usr/sbin ldapadd -Q -Y EXTERNAL -H "$(setting LDAPI_URL)" >/dev/null || die "timing: ldapadd"
  timing_users "${ldap[@]}"
  start_serve timing-ldap "$tls" "${ldap[@]}" --penalty-exempt 127.0.0.1
  timing_run ldap timing-ldap
  stop_serve timing-ldap
  bash scripts/slapd-test.sh stop "$slapd_dir" >/dev/null || die "timing: slapd did not stop"
}

started=$SECONDS
for c in "${cases[@]}"; do "case_$c"; done
say "passed ($((SECONDS - started)) s)"
