#!/usr/bin/env bash
# The latency of one login as a workstation's programs see it, side by side:
# `veskhost login --connect` (a process per login) and pamtester through
# pam_wistra.so (a process per login, PAM's service file from a folder of our
# own through pam_wrapper), against one `veskhost serve` on loopback with a
# directory file. Each login is timed from the program's start to its exit,
# so both pay a process start, a module load and a TLS handshake. Prints the
# median, the 90th percentile and the mean in milliseconds; exits non-zero
# only when a login's verdict is wrong or the server cannot be set up.
#
#   scripts/pam-latency.sh [LOGINS]      # default 100; 20 in CI
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib.sh
logins=${1:-$([ "${CI:-}" = true ] && echo 20 || echo 100)}

lib_name=pam-latency
command -v pamtester >/dev/null || die "pamtester is missing: scripts/setup.sh installs it"
pam_wrapper=$(pkg-config --variable=libdir pam_wrapper 2>/dev/null || true)/libpam_wrapper.so
[ -f "$pam_wrapper" ] || pam_wrapper=/usr/lib/$(gcc -print-multiarch)/libpam_wrapper.so
[ -f "$pam_wrapper" ] || die "libpam_wrapper.so is missing: scripts/setup.sh installs it"

cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target veskhost pwdlsm pwdlcm pam_wistra >/dev/null
veskhost=$root/build/native/host/veskhost/veskhost
module=$root/build/native/host/pam/pam_wistra.so

lib_init pam-latency

password='open sesame'
"$veskhost" tls-init "$work/tls" >/dev/null
"$veskhost" user set alice --password "$password" --directory "$work/users.db" >/dev/null

start_serve serve "$work/tls" --directory "$work/users.db"
address=${serve_addr[serve]}

cat >"$work/client.conf" <<EOF
server $address
ca $work/tls/ca.pem
state-file $work/state
EOF
mkdir "$work/pam.d"
echo "auth required $module config=$work/client.conf" >"$work/pam.d/wistra-latency"

now_ns() { date +%s%N; }
# One line per login: its milliseconds.
time_logins() {  # name command...
  local name=$1 i start end
  shift
  : >"$work/$name.ms"
  for ((i = 0; i < logins; i++)); do
    start=$(now_ns)
    "$@" <<<"$password" >/dev/null 2>"$work/$name.err" || { cat "$work/$name.err" >&2; die "$name: a login failed"; }
    end=$(now_ns)
    echo $(((end - start) / 1000)) >>"$work/$name.ms"
  done
}
time_logins connect "$veskhost" login --connect "$address" --tls-ca "$work/tls/ca.pem" --user alice --typed-stdin
time_logins pam env LD_PRELOAD="$pam_wrapper" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$work/pam.d" \
  pamtester wistra-latency alice authenticate

# A wrong password must fail through PAM too, or the figures measure nothing.
if env LD_PRELOAD="$pam_wrapper" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$work/pam.d" \
  pamtester wistra-latency alice authenticate <<<"not $password" >/dev/null 2>&1; then
  die "a wrong password logged in through PAM"
fi

summary() {  # file -> "p50 p90 mean" in ms
  sort -n "$1" | awk '{ v[NR] = $1; s += $1 }
    END { p50 = v[int((NR + 1) / 2)]; p90 = v[int(NR * 0.9 + 0.999)];
          printf "%8.1f %8.1f %8.1f", p50 / 1000, p90 / 1000, s / NR / 1000 }'
}
printf '\nLogin latency, %d logins each, one process per login (ms)\n' "$logins"
printf '%-32s %8s %8s %8s\n' "" p50 p90 mean
printf '%-32s %s\n' "veskhost login --connect" "$(summary "$work/connect.ms")"
printf '%-32s %s\n' "pamtester + pam_wistra.so" "$(summary "$work/pam.ms")"
stop_serve serve
