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
  libssl-dev openssl libldap-dev libsystemd-dev libmicrohttpd-dev libpam0g-dev
)
demo_i386=(
  nettle-dev:i386 libcrypt-dev:i386 libsqlite3-dev:i386 libssl-dev:i386 libldap-dev:i386
  libsystemd-dev:i386 libmicrohttpd-dev:i386 libpam0g-dev:i386
)
native_pkgs=(
  "${demo_native[@]}"
  file binutils jq python3
  clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 slapd ldap-utils
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
  xvfb xdotool x11-utils
  python3-prometheus-client mandoc systemd
  pamtester libpam-wrapper libnss-wrapper openssh-server sshpass
)
i386_pkgs=(
  "${demo_i386[@]}"
  libgtest-dev:i386 libgmock-dev:i386
  libpam-wrapper:i386
)
# pamtester is a program, so one architecture of it at a time can be
# installed; the i386 PAM module is tried by the i386 build of it, unpacked
# apart from the system (it runs on libpam0g:i386 and libc6:i386).
pamtester_i386=/opt/wistra-i386/usr/bin/pamtester
if [ "${1:-}" = --demo ]; then
  native_pkgs=("${demo_native[@]}")
  i386_pkgs=("${demo_i386[@]}")
  pamtester_i386=/bin/true  # the demonstration logs in without PAM
fi

missing=()
for p in "${native_pkgs[@]}" "${i386_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ -x "$pamtester_i386" ] && exit 0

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
# The tests start sshd instances of their own on loopback ports; the package
# must neither start nor enable a system one. invoke-rc.d asks policy-rc.d
# (101: not allowed) while the packages install, and the marker file keeps
# the system's ssh service from starting later too.
mkdir -p /etc/ssh
touch /etc/ssh/sshd_not_to_be_run
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
trap '[ "$own_policy" -eq 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -x "$pamtester_i386" ]; then
  deb_dir=$(mktemp -d)
  chmod 755 "$deb_dir"  # apt fetches as its own user
  (cd "$deb_dir" && apt-get download -qq pamtester:i386)
  dpkg-deb -x "$deb_dir"/pamtester_*_i386.deb /opt/wistra-i386
  rm -rf "$deb_dir"
fi
