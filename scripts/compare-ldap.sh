#!/usr/bin/env bash
# Side by side, in one run: logins per second of `veskhost serve` against the
# simple binds of slapd over LDAPS, both measured by `veskhost load`.
#
#   compare-ldap.sh [--short | --full]
#
# On loopback, in a temporary folder: one slapd holding the users with {SSHA}
# userPassword values; a `veskhost serve` whose SQLite directory holds the same
# users as salted SHA-1 "Password Hash" values (imported from the same LDIF); a
# second `serve` reading the same slapd; and, for kept connections, a `serve`
# running the floor module pair (the frames of a login and nothing else). All
# of them use the same certificate and key (EC P-256, then RSA-2048 in the full
# run), TLS 1.3 only, no session resumption on either side. The servers run on
# CPU 0 and the load generator on the others when there are several. Every
# user logs in once on each server before measuring (the first logins store
# their syncs; reported apart). Each point (1, 8 and 64 clients, a new
# connection per login and --reuse; bare handshakes at 8) runs for a fixed time
# on every server in turn, repeated, the order rotating; slapd gets the best
# of 2, 8 and its default threads (the short run: its default). Server CPU
# time comes from /proc (the LDAP-backed serve's includes slapd's).
#
# --short (the benchmark stage): EC only, 200 users, 2 s a point, one round.
# --full (by hand, about 40 minutes): EC and RSA, 1000 users, 10 s a point,
# three rounds. The environment overrides: COMPARE_USERS, COMPARE_SECONDS,
# COMPARE_REPEATS, COMPARE_KEYS ("ec rsa"), COMPARE_CLIENTS ("1 8 64"),
# COMPARE_THREADS ("2 8 default"), COMPARE_POINTS ("new reuse handshake
# client"), COMPARE_RESULTS (a file to keep the raw result lines in, one JSON
# object each). The point "client" runs the load's LDAP worker and a plain
# libldap client (vesk_plain_ldap_bind) one after the other against slapd,
# and sets their own CPU a bind side by side.
#
# Exit code 1 when a login anywhere got a verdict that was not right, or a
# server could not be set up; the targets are reported, never enforced.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib.sh
PATH=$PATH:/usr/sbin
export LDAPNOINIT=1

mode=full
case "${1:-}" in
  --short) mode=short ;;
  --full | "") ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
if [ "$mode" = short ]; then
  users=${COMPARE_USERS:-200} seconds=${COMPARE_SECONDS:-2} repeats=${COMPARE_REPEATS:-1}
  keys=${COMPARE_KEYS:-ec} thread_counts=${COMPARE_THREADS:-default}
else
  users=${COMPARE_USERS:-1000} seconds=${COMPARE_SECONDS:-10} repeats=${COMPARE_REPEATS:-3}
  keys=${COMPARE_KEYS:-ec rsa} thread_counts=${COMPARE_THREADS:-2 8 default}
fi
clients=${COMPARE_CLIENTS:-1 8 64}
points=${COMPARE_POINTS:-new reuse handshake client}
for point in $points; do
  case $point in new | reuse | handshake | client) ;; *) echo "COMPARE_POINTS: no point \"$point\"" >&2; exit 2 ;; esac
done

# The benchmark only for the floor of kept connections.
bench_target=()
[[ " $points " != *" reuse "* ]] || bench_target=(wistra_bench_run)
cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target veskhost pwdlsm pwdlcm vesk_floor_module vesk_plain_ldap_bind \
  "${bench_target[@]}" >/dev/null
veskhost=$root/build/native/host/veskhost/veskhost
floor_module=$root/build/native/host/load/libvesk_floor_module.so
bench=$root/build/native/tests/bench/wistra_bench
plain_client=$root/build/native/host/load/vesk_plain_ldap_bind

lib_init compare
slapd_dir=$work/slapd
on_exit "[ ! -f '$slapd_dir/settings' ] || bash scripts/slapd-test.sh stop '$slapd_dir'"

# Servers on CPU 0, the load generator on the rest, where there is a rest.
ncpu=$(nproc)
if [ "$ncpu" -ge 2 ]; then
  pin_server=(taskset -c 0)
  serve_wrap=("${pin_server[@]}")
  pin_load=(taskset -c "1-$((ncpu - 1))")
else
  pin_server=()
  pin_load=()
fi

# --- Users: u0001.. with password pw-u0001.., one salted SHA-1 value each ----------------

# Writes $work/users.ldif: uid=NAME entries under $1 with {SSHA} userPassword values.
make_users() {
  local base=$1 i name salt digest salts
  mkdir -p "$work/pw"
  salts=$(head -c $((users * 8)) /dev/urandom | od -An -v -tx1 | tr -d ' \n')
  for ((i = 1; i <= users; i++)); do
    name=$(printf 'u%04d' "$i")
    salt=${salts:$(((i - 1) * 16)):16}
    { printf '%s' "pw-$name"; printf "$(sed 's/../\\x&/g' <<<"$salt")"; } >"$work/pw/$i"
    echo "$salt" >"$work/pw/$i.salt"
  done
  (cd "$work/pw" && openssl dgst -sha1 -r $(seq 1 "$users")) | while read -r digest file; do
    i=${file#\*}
    name=$(printf 'u%04d' "$i")
    salt=$(cat "$work/pw/$i.salt")
    printf 'dn: uid=%s,%s\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: %s\nuserPassword: {SSHA}%s\n\n' \
      "$name" "$base" "$name" "$name" "$name" \
      "$(printf "$(sed 's/../\\x&/g' <<<"$digest$salt")" | base64 -w0)" >>"$work/users.ldif"
  done
  rm -rf "$work/pw"
  [ "$(grep -c '^dn:' "$work/users.ldif")" -eq "$users" ] || die "made $(grep -c '^dn:' "$work/users.ldif") users of $users"
}

# --- slapd ------------------------------------------------------------------------------

ldapi() { "$1" -Q -Y EXTERNAL -H "$LDAPI_URL" "${@:2}"; }

# Restarts slapd with the given certificate folder, TLS 1.3 only (slapd's TLS
# library takes that as a priority string), and pins it.
slapd_use_pki() {
  local pki=$1
  ldapi ldapmodify >/dev/null <<EOF
dn: cn=config
changetype: modify
replace: olcTLSCACertificateFile
olcTLSCACertificateFile: $pki/ca.pem
-
replace: olcTLSCertificateFile
olcTLSCertificateFile: $pki/server.pem
-
replace: olcTLSCertificateKeyFile
olcTLSCertificateKeyFile: $pki/server.key
-
replace: olcTLSCipherSuite
olcTLSCipherSuite: NORMAL:-VERS-ALL:+VERS-TLS1.3
EOF
  bash scripts/slapd-test.sh stop "$slapd_dir"
  eval "$(bash scripts/slapd-test.sh restart "$slapd_dir" --owner $$ --remove "$work" | sed 's/^/export /')"
  [ ${#pin_server[@]} -eq 0 ] || taskset -a -p -c 0 "$SLAPD_PID" >/dev/null
}

slapd_threads() {  # count | default
  local n=$1
  [ "$n" = default ] && n=$slapd_default_threads
  ldapi ldapmodify >/dev/null <<EOF
dn: cn=config
changetype: modify
replace: olcThreads
olcThreads: $n
EOF
}

# --- veskhost serve -----------------------------------------------------------------------

serve() {  # name pki args...
  local name=$1 pki=$2
  shift 2
  start_serve "$name" "$pki" --tls-no-resumption --penalty-exempt 127.0.0.1 "$@"
}

# --- Measuring -----------------------------------------------------------------------------

cpu_ticks() {  # pid... -> their user + system ticks together
  local pid total=0 fields
  for pid in "$@"; do
    read -r -a fields < <(sed 's/.*) //' "/proc/$pid/stat")
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# The pids whose CPU a server's logins cost, then the load's arguments for it.
target() {  # server point
  case $1 in
    slapd) if [ "$2" = handshake ]; then echo "$SLAPD_PID --connect ${LDAPS_URL#ldaps://} --tls-no-resumption"
           else echo "$SLAPD_PID --ldap-bind $LDAPS_URL --ldap-dn-pattern uid=%s,$LDAP_BASE"; fi ;;
    ldap) echo "${serve_pid[ldap]},$SLAPD_PID --connect ${serve_addr[ldap]} --tls-no-resumption" ;;
    floor) echo "${serve_pid[floor]} --connect ${serve_addr[floor]} --tls-no-resumption --client-module $floor_module" ;;
    *) echo "${serve_pid[$1]} --connect ${serve_addr[$1]} --tls-no-resumption" ;;
  esac
}

users_args=(--user-pattern u%04d --users-count "$users" --password-pattern pw-%s)

# One result line, from a report of the load (or of the plain client, whose
# figures are renamed to the load's): {key, server, point, clients, rate, p50,
# p99, logins, right, cpu_us (the server's a login), client_cpu_us}.
result() {  # key label point clients server-ticks report
  jq -e -c --arg key "$1" --arg server "$2" --arg point "$3" --argjson clients "$4" --argjson ticks "$5" \
    --argjson hz "$hz" '{key: $key, server: $server, point: $point, clients: $clients,
      rate: .logins_per_second, p50: .latency_ms.p50, p99: .latency_ms.p99, logins: .logins, right: .right,
      cpu_us: (if .logins > 0 then $ticks / $hz * 1e6 / .logins else 0 end), client_cpu_us: .cpu_us_per_login}' \
    <<<"$6" >>"$work/results" || die "an unreadable report from the load against $2: $6"
}

# Runs one point and appends its result line to $work/results.
measure() {  # key label server point clients
  local key=$1 label=$2 server=$3 point=$4 n=$5 pids args before after json extra=()
  read -r pids args < <(target "$server" "$point")
  case $point in
    reuse) extra=(--reuse "${users_args[@]}") ;;
    handshake) extra=(--handshake-only) ;;
    *) extra=("${users_args[@]}") ;;
  esac
  before=$(cpu_ticks ${pids//,/ })
  # shellcheck disable=SC2086 # $args is a list of words
  json=$("${pin_load[@]}" "$veskhost" load --tls-ca "$pki/ca.pem" --concurrency "$n" --seconds "$seconds" --json \
    "${extra[@]}" $args 2>"$work/load.err") || true
  after=$(cpu_ticks ${pids//,/ })
  [ -n "$json" ] || { cat "$work/load.err" >&2; die "load against $label gave no report"; }
  [ "$(json logins <<<"$json")" -gt 0 ] || die "no logins against $label ($point, $n clients): $json"
  [ "$(json right <<<"$json")" = "$(json logins <<<"$json")" ] || say "$label $point $n: not every verdict right: $json"
  result "$key" "$label" "$point" "$n" $((after - before)) "$json"
}

# The load's LDAP worker and the plain libldap client, one after the other on
# the same slapd, pinned alike: what each costs its own process a bind.
measure_clients() {  # key clients
  local key=$1 n=$2 before after json
  before=$(cpu_ticks "$SLAPD_PID")
  json=$("${pin_load[@]}" "$plain_client" "$LDAPS_URL" uid= ",$LDAP_BASE" "$pki/ca.pem" "$users" "$n" "$seconds" \
    2>"$work/plain.err") || true
  after=$(cpu_ticks "$SLAPD_PID")
  [ -n "$json" ] || { cat "$work/plain.err" >&2; die "the plain LDAP client gave no report"; }
  json=$(jq -e -c '{logins: .binds, right: .right, logins_per_second: .binds_per_second,
    latency_ms: {p50: 0, p99: 0}, cpu_us_per_login: .cpu_us_per_bind}' <<<"$json") || die "plain client: $json"
  result "$key" plain client "$n" $((after - before)) "$json"
  measure "$key" load slapd client "$n"
}

# A ticket offered and taken back would make later handshakes cheaper than the first.
check_no_resumption() {  # label host:port ca
  local label=$1 at=$2 ca=$3
  rm -f "$work/session.pem"
  (sleep 0.5) | openssl s_client -connect "$at" -CAfile "$ca" -sess_out "$work/session.pem" >/dev/null 2>&1 || true
  if [ -s "$work/session.pem" ] &&
     (sleep 0.5) | openssl s_client -connect "$at" -CAfile "$ca" -sess_in "$work/session.pem" 2>/dev/null |
       grep -q '^Reused'; then
    die "$label resumed a TLS session: resumption must be off on both sides"
  fi
  if (sleep 0.2) | openssl s_client -connect "$at" -CAfile "$ca" -tls1_2 2>/dev/null | grep -q '^New, TLSv1\.2'; then
    die "$label accepted TLS 1.2"
  fi
}

# --- The run -----------------------------------------------------------------------------------

say "$mode run: $users users, $seconds s a point, $repeats round(s), keys: $keys, clients: $clients, points: $points," \
  "slapd threads: $thread_counts"
eval "$(bash scripts/slapd-test.sh start "$slapd_dir" --owner $$ --remove "$work" | sed 's/^/export /')"
slapd_default_threads=$(ldapi ldapsearch -LLL -b cn=config -s base olcThreads | sed -n 's/^olcThreads: //p')
slapd_default_threads=${slapd_default_threads:-16}  # slapd's own default when cn=config names none
make_users "$LDAP_BASE"
ldapi ldapadd -f "$work/users.ldif" >/dev/null
"$veskhost" user import --ldif "$work/users.ldif" --directory "$work/users.db" >/dev/null
: >"$work/results"
: >"$work/first"

first_done=0
for key in $keys; do
  pki=$work/pki-$key
  "$veskhost" tls-init --key-type "$key" "$pki" >/dev/null
  slapd_use_pki "$pki"
  serve sqlite "$pki" --directory "$work/users.db"
  serve ldap "$pki" --directory "$LDAPS_URL" --ldap-base "$LDAP_BASE" --ldap-bind-dn "$LDAP_SERVICE_DN" \
    --ldap-password-file "$LDAP_SERVICE_PASSWORD_FILE" --ldap-ca "$pki/ca.pem"
  serve floor "$pki" --directory "$work/users.db" --server-module "$floor_module"
  check_no_resumption slapd "${LDAPS_URL#ldaps://}" "$pki/ca.pem"
  check_no_resumption serve "${serve_addr[sqlite]}" "$pki/ca.pem"

  # Every user once, on every server, before anything is measured.
  if [ "$first_done" = 0 ]; then
    for s in slapd sqlite ldap; do
      read -r pids args < <(target "$s" new)
      # shellcheck disable=SC2086
      json=$("${pin_load[@]}" "$veskhost" load --tls-ca "$pki/ca.pem" --concurrency 8 --logins "$users" --json \
        "${users_args[@]}" $args) || die "the first logins on $s failed: $json"
      jq -e -c --arg s "$s" '{server: $s, report: .}' <<<"$json" >>"$work/first" || die "the first logins on $s: $json"
    done
    synced=$(ldapi ldapsearch -LLL -b "$LDAP_BASE" '(wistraPassword=*)' dn | grep -c '^dn:' || true)
    [ "$synced" -eq "$users" ] || die "after the first logins slapd holds $synced synced passwords of $users"
    synced=$("$veskhost" user list --directory "$work/users.db" | grep -c $'\tpassword, ' || true)
    [ "$synced" -eq "$users" ] || die "after the first logins the SQLite directory holds $synced synced passwords of $users"
    first_done=1
  fi

  for ((rep = 0; rep < repeats; rep++)); do
    for n in $clients; do
      for point in $points; do
        [ "$point" = handshake ] && [ "$n" != 8 ] && continue
        if [ "$point" = client ]; then
          slapd_threads default
          measure_clients "$key" "$n"
          continue
        fi
        order=(slapd sqlite ldap)
        [ "$point" = reuse ] && order+=(floor)
        [ "$point" = handshake ] && order=(slapd sqlite)
        # Rotate, so no server always runs first or last in a round.
        shift_by=$(((rep + n) % ${#order[@]}))
        order=("${order[@]:$shift_by}" "${order[@]:0:$shift_by}")
        for s in "${order[@]}"; do
          if [ "$s" = slapd ] && [ "$point" != handshake ]; then
            for t in $thread_counts; do
              slapd_threads "$t"
              measure "$key" "slapd-$t" slapd "$point" "$n"
            done
          else
            measure "$key" "$s" "$s" "$point" "$n"
          fi
        done
      done
    done
  done
  for s in sqlite ldap floor; do stop_serve "$s"; done
done
[ -z "${COMPARE_RESULTS:-}" ] || cp "$work/results" "$COMPARE_RESULTS"

# The server's own verification of a salted SHA-1 answer against a plain
# password (what every login after the first does), its CPU time.
verify_ns=0
[ ${#bench_target[@]} -eq 0 ] || verify_ns=$("$bench" --benchmark_filter='^verify/salted_sha1$' --benchmark_format=json 2>/dev/null |
  jq -r '.benchmarks[0] | .cpu_time * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit])') || verify_ns=0

echo
python3 scripts/compare-ldap.py "$work/results" "$work/first" "$keys" "$thread_counts" "${verify_ns:-0}"
