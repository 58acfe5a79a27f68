#!/usr/bin/env bash
# Fault tests of the server host: tests/faults (the label "faults", which the
# ordinary test run leaves out) starts `veskhost serve` and `veskhost load`
# across loopback and judges what they report:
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
# busy cores; fewer for a quick look, more for a longer soak).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source scripts/lib.sh
lib_name=faults

declare -A suite=([soak]=Soak [kill]=KillUnderSyncs [silent]=SilentConnections [held]=HeldAttempts)
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(soak kill silent held)
pattern=""
for c in "${cases[@]}"; do
  [ -n "${suite[$c]:-}" ] || { sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2; exit 2; }
  pattern+="${pattern:+|}^${suite[$c]}\\."
done

started=$SECONDS
cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target veskhost pwdlsm pwdlcm faults_test >/dev/null
say "built in $((SECONDS - started)) s"
# A longer soak is given longer (the test checks the count itself).
timeout=900
[[ ! ${FAULTS_SOAK_LOGINS:-} =~ ^[0-9]{1,8}$ ]] || timeout=$((900 + FAULTS_SOAK_LOGINS / 100))
# One case at a time: each is judged on a server host with the machine to itself.
ctest --preset faults --timeout "$timeout" -R "$pattern" || die "a fault case failed (its output is above)"
say "every case passed in $((SECONDS - started)) s"
