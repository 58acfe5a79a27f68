#!/usr/bin/env bash
# Two directory servers in multi-provider replication and a server host in
# front of each, all on loopback in a temporary folder:
#   - providers A and B (slapd, syncrepl refreshAndPersist both ways) with the
#     method's schema and access rules (scripts/slapd-test.sh);
#   - host A (`veskhost serve` given only A's URL), host B (only B's), and
#     host A+B (A's URL, then B's).
# It shows:
#   - a person added through provider A logs in through host B;
#   - a password synced through host A is used by a CHAP login through host
#     B once replication has carried it, sealed under the hosts' directory key
#     in both providers (provider B's service account reads no password);
#   - with provider A stopped, host A fails its logins cleanly with
#     "directory unavailable" while host B's go on, and host A+B fails over
#     to B (a login and a sync);
#   - when A returns it catches up with what B took meanwhile, and host A
#     serves again without being restarted.
# Every slapd, veskhost and folder it starts is stopped and removed on every
# way out; every wait is bounded. Builds veskhost and the modules with the
# native preset (reusing build/native when present).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/lib.sh
lib_init stage-ldap
umask 077
veskhost=$repo/build/native/host/veskhost/veskhost
slapd_test=$repo/scripts/slapd-test.sh

replication_timeout=30  # seconds for a change to reach the other provider

started=$SECONDS
step_started=$(date +%s%N)
failures=0
pass() {  # with the time since the last pass line
  local now
  now=$(date +%s%N)
  echo "stage-ldap: PASS $* ($(((now - step_started) / 1000000)) ms)"
  step_started=$now
}
fail() { echo "stage-ldap: FAIL $*"; failures=$((failures + 1)); }

for tool in slapd slapadd slappasswd ldapadd ldapsearch openssl setpriv; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null ||
    die "missing tool: $tool (run scripts/setup.sh)"
done

for provider in b a; do on_exit "[ ! -d '$work/$provider' ] || bash '$slapd_test' stop '$work/$provider'"; done

# --- build -------------------------------------------------------------------
if ! { [ -f build/native/CMakeCache.txt ] || cmake --preset native; } >"$work/build.log" 2>&1 ||
   ! cmake --build --preset native -j"$(nproc)" --target veskhost pwdlsm pwdlcm >>"$work/build.log" 2>&1; then
  cat "$work/build.log"
  die "build of veskhost and the modules (native preset)"
fi
pass "build: veskhost and the modules (native)"

# --- two providers -----------------------------------------------------------
# Each instance goes when this script goes, however it goes (slapd-test's
# watchdog); the folder with the last of them.
bash "$slapd_test" start "$work/a" --owner $$ --remove "$work" >"$work/a.env" || die "provider A did not start"
bash "$slapd_test" start "$work/b" --join "$work/a" --owner $$ --remove "$work" >"$work/b.env" ||
  die "provider B did not start and join A"
setting() { sed -n "s/^$2=//p" "$work/$1.env"; }
a_url=$(setting a LDAP_URL)
b_url=$(setting b LDAP_URL)
pass "providers A ($a_url) and B ($b_url) replicating both ways"

# The key every host and every veskhost command seals the password values under.
"$veskhost" directory-key "$work/directory.key" >/dev/null || die "directory-key"
# veskhost's options for a directory at the given URLs, as the service account.
directory() {
  printf '%s\n' --directory "$*" --ldap-base "$(setting a LDAP_BASE)" --ldap-bind-dn "$(setting a LDAP_SERVICE_DN)" \
    --ldap-password-file "$(setting a LDAP_SERVICE_PASSWORD_FILE)" --ldap-ca "$(setting a LDAP_CA)" \
    --directory-key "$work/directory.key"
}
mapfile -t on_a < <(directory "$a_url")
mapfile -t on_b < <(directory "$b_url")
mapfile -t on_both < <(directory "$a_url" "$b_url")

# --- three server hosts ------------------------------------------------------
"$veskhost" tls-init "$work/tls" >/dev/null
start_serve a "$work/tls" "${on_a[@]}" --penalty-exempt 127.0.0.1
start_serve b "$work/tls" "${on_b[@]}" --penalty-exempt 127.0.0.1
start_serve ab "$work/tls" "${on_both[@]}" --penalty-exempt 127.0.0.1
pass "hosts A (${serve_addr[a]}), B (${serve_addr[b]}) and A+B (${serve_addr[ab]})"

# login HOST USER PASSWORD [OPTIONS...]: one login through a host; sets out and rc.
login() {
  local host=$1 user=$2 password=$3
  shift 3
  rc=0
  out=$("$veskhost" login --json --connect "${serve_addr[$host]}" --tls-ca "$work/tls/ca.pem" --timeout 30 \
          --user "$user" --typed "$password" "$@" 2>&1) || rc=$?
}
# expect_login WHAT HOST USER PASSWORD EXIT [OPTIONS...]: true when the login ends with EXIT.
expect_login() {
  local what=$1 host=$2 user=$3 password=$4 want=$5
  shift 5
  login "$host" "$user" "$password" "$@"
  [ "$rc" -eq "$want" ] && return 0
  fail "$what: exit $rc, expected $want: $out"
  return 1
}
# expect_out WHAT PATTERN [FILE]: true when the last login's output (or FILE) holds PATTERN.
expect_out() {
  if [ $# -gt 2 ]; then grep -qF -- "$2" "$3"; else grep -qF -- "$2" <<<"$out"; fi && return 0
  fail "$1: no $2 in ${3:-$out}"
  return 1
}
# holds DIRECTORY USER KIND: the user's record on that provider holds KIND
# (password, password_hash, ...), as the service account reads it.
holds() {
  local -n where=$1
  "$veskhost" user show "$2" "${where[@]}" | jq -e --arg kind "$3" '.[$kind] | type == "object"' >/dev/null
}

# A person's entry as the site makes it, through provider $1 (a or b): the
# hosts add the method's values to entries, never make them.
add_person() {
  ldapadd -Q -Y EXTERNAL -H "$(setting "$1" LDAPI_URL)" >/dev/null <<EOF
dn: uid=$2,$(setting "$1" LDAP_BASE)
objectClass: inetOrgPerson
cn: $2
sn: Person
EOF
}

# --- a person added through A logs in through B -----------------------------
password='Ann 4 the record'
# The site's own tool makes the value, as it made its people's.
printf '%s' "$password" >"$work/ann.password"
ssha=$(PATH=$PATH:/usr/sbin slappasswd -h '{SSHA}' -T "$work/ann.password")
base=$(setting a LDAP_BASE)
ldapadd -Q -Y EXTERNAL -H "$(setting a LDAPI_URL)" >/dev/null <<EOF
dn: uid=ann,$base
objectClass: inetOrgPerson
cn: Ann
sn: Person
userPassword: $ssha
EOF
if ! wait_for "$replication_timeout" holds on_b ann password_hash; then
  fail "ann, added through provider A, did not reach B within ${replication_timeout}s"
elif expect_login "ann through host B, wrong password" b ann "ann 4 the record" 1 &&
     expect_login "ann through host B" b ann "$password" 0; then
  pass "a person added through provider A (userPassword {SSHA}) logs in through host B; a wrong password is refused"
fi

# --- a sync through host A, a CHAP login through host B ----------------------
ben='Ben, synced once'
add_person a ben || die "add ben's entry through A"
"$veskhost" user set ben --hash ssha --password "$ben" "${on_a[@]}" >/dev/null || die "user set ben through A"
if expect_login "ben through host A" a ben "$ben" 0 && expect_out "ben's sync through host A" '"result":"stored"'; then
  if ! wait_for "$replication_timeout" holds on_b ben password; then
    fail "ben's synced password did not reach B within ${replication_timeout}s"
  elif expect_login "ben's CHAP answer through host B" b ben "$ben" 0 --answer chap; then
    pass "a sync stored through host A is used by a CHAP login through host B once replicated"
  fi
  # What provider B holds, as its service account reads it: the sealed form only.
  raw=$(LDAPTLS_CACERT="$(setting a LDAP_CA)" ldapsearch -LLL -o ldif-wrap=no -ZZ -x -H "$b_url" \
          -D "$(setting a LDAP_SERVICE_DN)" -y "$(setting a LDAP_SERVICE_PASSWORD_FILE)" -b "uid=ben,$base" -s base \
          wistraPassword 2>&1) || true
  if grep -q '^wistraPassword: {AES-256-GCM}v1:' <<<"$raw" && ! grep -qF "$ben" <<<"$raw"; then
    pass "provider B holds ben's synced password sealed under the hosts' key, not in clear"
  else
    fail "ben's synced password on provider B, as its service account reads it: $raw"
  fi
fi

# --- provider A stopped ------------------------------------------------------
bash "$slapd_test" stop "$work/a" || die "provider A did not stop"
if expect_login "ann through host A with A stopped" a ann "$password" 1 &&
   expect_out "host A's answer" '"error":"the server host refused: directory unavailable' &&
   expect_out "host A's log" '"reason":"directory unavailable"' "$work/a.log"; then
  pass "provider A stopped: host A fails its logins cleanly with \"directory unavailable\" (in its log too)"
fi
if expect_login "ann through host B with A stopped" b ann "$password" 0 &&
   expect_login "ben's CHAP answer through host B with A stopped" b ben "$ben" 0 --answer chap; then
  pass "provider A stopped: host B's logins go on"
fi
# A person the directory gains while A is away, and the sync of its password.
dora='Dora while A was away'
add_person b dora || die "add dora's entry through B"
"$veskhost" user set dora --hash sha1 --password "$dora" "${on_both[@]}" >/dev/null ||
  fail "user set dora through A's and B's URLs with A stopped"
if expect_login "ann through host A+B with A stopped" ab ann "$password" 0 &&
   expect_login "dora through host A+B with A stopped" ab dora "$dora" 0 &&
   expect_out "dora's sync through host A+B" '"result":"stored"'; then
  pass "provider A stopped: host A+B fails over to B (a login, a new user's login and its sync)"
fi

# --- provider A returns ------------------------------------------------------
bash "$slapd_test" restart "$work/a" --owner $$ --remove "$work" >/dev/null || die "provider A did not start again"
if ! wait_for "$replication_timeout" holds on_a dora password; then
  fail "provider A did not catch up with dora's entry and sync within ${replication_timeout}s"
elif expect_login "dora through host A after A returned" a dora "$dora" 0 &&
     expect_out "dora's login through host A" '"result":"not_requested"' &&
     expect_login "dora's CHAP answer through host A" a dora "$dora" 0 --answer chap &&
     expect_login "ann through host A after A returned" a ann "$password" 0; then
  pass "provider A returned and caught up (dora and her synced password); host A serves again by itself"
fi

# --- the hosts stop cleanly --------------------------------------------------
stopped=0
for name in a b ab; do end_serve "$name" && stopped=$((stopped + 1)); done
balanced=$(cat "$work"/{a,b,ab}.log | grep '"event":"accounting"' | grep -c '"outstanding":0,' || true)
if [ "$stopped" -eq 3 ] && [ "$balanced" -eq 3 ]; then
  pass "the three hosts stopped cleanly, no allocation outstanding"
else
  fail "the hosts' stop: $stopped of 3 exited 0; accounting: $(grep -h '"event":"accounting"' "$work"/{a,b,ab}.log)"
fi

if [ "$failures" -ne 0 ]; then
  echo "stage-ldap: $failures check(s) failed"
  exit 1
fi
echo "stage-ldap: all checks passed in $((SECONDS - started)) s"
