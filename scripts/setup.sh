#!/usr/bin/env bash
# Installs, as root on Debian 12, every package the build and the tests need
# (with --demo: only what the demonstration builds and runs). Does nothing
# when all of them are already there.
#
# libmicrohttpd serves veskhost's /metrics; libsystemd carries its readiness
# notification; the Prometheus client's parser, mandoc and systemd-analyze
# check the metrics page, the manual pages and the unit in the tests.
set -euo pipefail

# What the demonstration needs: the i386 server module and the native host
# and client programs, and the libraries those link.
demo_native=(
  build-essential cmake pkg-config git gcc-multilib g++-multilib
  nettle-dev libcrypt-dev libsqlite3-dev libcli11-dev nlohmann-json3-dev
  libssl-dev openssl libldap-dev libsystemd-dev libmicrohttpd-dev
)
demo_i386=(
  nettle-dev:i386 libcrypt-dev:i386 libsqlite3-dev:i386 libssl-dev:i386 libldap-dev:i386
  libsystemd-dev:i386 libmicrohttpd-dev:i386
)
native_pkgs=(
  "${demo_native[@]}"
  file binutils
  clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 slapd ldap-utils
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
  xvfb xdotool x11-utils
  python3-prometheus-client mandoc systemd
)
i386_pkgs=(
  "${demo_i386[@]}"
  libgtest-dev:i386 libgmock-dev:i386
)
if [ "${1:-}" = --demo ]; then
  native_pkgs=("${demo_native[@]}")
  i386_pkgs=("${demo_i386[@]}")
fi

missing=()
for p in "${native_pkgs[@]}" "${i386_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing and only root can install them: ${missing[*]}" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
# The tests start slapd instances of their own; the package must not configure
# (or start) a system one.
echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
