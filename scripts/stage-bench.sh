#!/usr/bin/env bash
# The benchmarks once, in a short mode that only shows that every one of them
# runs, and the side-by-side comparison with slapd in its short mode, which
# fails only on a wrong verdict or a server it could not set up; the numbers
# of such a run mean little. Then a login's latency through PAM (pamtester and
# pam_wistra.so) beside `veskhost login --connect`'s.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native -j"$(nproc)" --target wistra_bench_run
build/native/tests/bench/wistra_bench --quick
bash scripts/compare-ldap.sh --short
bash scripts/pam-latency.sh
