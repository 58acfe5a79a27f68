#!/usr/bin/env bash
# Directory servers for tests: slapd instances of our own, each in a folder of
# its own, listening on 127.0.0.1 only, with the method's schema and access
# rules, a service account for the server hosts and a replication identity;
# the password-policy overlay is loaded, with no default policy (a test adds
# its own).
#
#   slapd-test.sh start DIR [--join DIR0] [--owner PID] [--remove PATH]
#       Makes DIR (absent or empty), a fresh cn=config and back-mdb database
#       there, and starts slapd on two free loopback ports (ldap:// with
#       StartTLS and ldaps://) and an ldapi socket in DIR. Prints the instance's
#       settings (as `env` does) once a search has succeeded on it.
#       --join DIR0: DIR becomes another provider of DIR0's data (multi-provider
#       syncrepl, refreshAndPersist, over StartTLS), with DIR0's CA, suffix and
#       accounts; returns once DIR holds DIR0's entries.
#       --owner PID: the instance is stopped when PID ends, however it ends
#       (default: the caller). A test that crashes leaves no slapd behind.
#       --remove PATH: when PID ends, PATH (DIR or a folder holding it) is
#       removed too, once slapd has stopped.
#   slapd-test.sh stop DIR [--kill]
#       Stops the instance; its data stays. --kill: at once with SIGKILL, as
#       a crash would, rather than letting slapd shut down.
#   slapd-test.sh restart DIR [--owner PID] [--remove PATH]
#       Starts a stopped instance again on the same ports with the same data.
#   slapd-test.sh env DIR       Prints the settings, one NAME=value a line:
#       SLAPD_PID, LDAP_URL, LDAPS_URL, LDAPI_URL, LDAP_SUFFIX, LDAP_BASE,
#       LDAP_SERVICE_DN, LDAP_SERVICE_PASSWORD_FILE, LDAP_REPLICATOR_DN,
#       LDAP_REPLICATOR_PASSWORD_FILE, LDAP_CA (the CA that signed the server's
#       certificate), LDAP_OTHER_CA (a CA that signed nothing here), SERVER_ID.
#
# The folder's owner administers the instance through the ldapi socket with
# SASL EXTERNAL (for example `ldapmodify -Y EXTERNAL -H "$LDAPI_URL"`).
# Set SLAPD_TEST_DEBUG to a slapd log level (e.g. stats) to log more to DIR/slapd.log.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/lib.sh"
lib_name=slapd-test
ldap_src=$here/host/directory/ldap
PATH=$PATH:/usr/sbin
# Neither this machine's ldap.conf nor the user's ldaprc changes what the tools do.
export LDAPNOINIT=1

remove=""
suffix="dc=wistra,dc=test"
base="ou=people,$suffix"
service_dn="cn=wistra-host,$suffix"
replicator_dn="cn=replicator,$suffix"

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//' >&2; exit 2; }

setting() { sed -n "s/^$2=//p" "$1/settings"; }

ldapi_of() { printf 'ldapi://%s' "$(printf '%s' "$1/ldapi" | sed 's|/|%2F|g')"; }

# As the instance's administrator, through its socket.
admin() {
  local tool=$1 dir=$2
  shift 2
  "$tool" -Q -Y EXTERNAL -H "$(ldapi_of "$dir")" "$@"
}

# The pid of the instance's slapd while it runs, else nothing. A slapd that
# has ended but is not yet reaped (a zombie) runs no more.
running_pid() {
  local pid stat="" comm=""
  pid=$(cat "$1/slapd.pid" 2>/dev/null) || return 0
  read -r stat comm < <(ps -o stat=,comm= -p "$pid" 2>/dev/null) || return 0
  if [ "$comm" = slapd ] && [[ $stat != [ZX]* ]]; then echo "$pid"; fi
}

make_ca() {
  local dir=$1 name=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
    -subj "/CN=$name" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/$name.key" -out "$dir/$name.pem" 2>/dev/null
}

make_server_certificate() {
  local dir=$1 ca_dir=$2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$ca_dir/ca.pem" -CAkey "$ca_dir/ca.key" -CAcreateserial \
    -CAserial "$dir/ca.srl" -days 7 -out "$dir/server.pem" 2>/dev/null \
    -extfile <(printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
                              "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth")
  rm -f "$dir/server.csr"
}

write_config() {
  local dir=$1 server_id=$2 uid gid
  uid=$(id -u)
  gid=$(id -g)
  local me="gidNumber=$gid+uidNumber=$uid,cn=peercred,cn=external,cn=auth"
  cat >"$dir/config.ldif" <<EOF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $dir/slapd.pid
olcServerID: $server_id
olcTLSCACertificateFile: $dir/ca.pem
olcTLSCertificateFile: $dir/server.pem
olcTLSCertificateKeyFile: $dir/server.key

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb
olcModuleLoad: syncprov
olcModuleLoad: ppolicy

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif

include: file:///etc/ldap/schema/cosine.ldif

include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcRootDN: $me

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcDbDirectory: $dir/db
olcDbMaxSize: 268435456
olcSuffix: $suffix
olcRootDN: $me
olcDbIndex: objectClass eq
olcDbIndex: uid eq
olcDbIndex: entryCSN,entryUUID eq
olcAccess: {0}to attrs=userPassword by self write by dn.exact="$replicator_dn" read by anonymous auth by * none
olcAccess: {1}to * by * read

dn: olcOverlay={0}syncprov,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcSyncProvConfig
olcOverlay: {0}syncprov
olcSpCheckpoint: 100 1

dn: olcOverlay={1}ppolicy,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcPPolicyConfig
olcOverlay: {1}ppolicy
EOF
}

write_entries() {
  local dir=$1
  cat <<EOF
dn: $suffix
objectClass: dcObject
objectClass: organization
dc: wistra
o: wistra

dn: $base
objectClass: organizationalUnit
ou: people

dn: $service_dn
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: wistra-host
userPassword: $(slappasswd -T "$dir/service.password")

dn: $replicator_dn
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: replicator
userPassword: $(slappasswd -T "$dir/replicator.password")
EOF
}

write_settings() {
  local dir=$1 port=$2 tls_port=$3
  cat >"$dir/settings" <<EOF
LDAP_URL=ldap://127.0.0.1:$port
LDAPS_URL=ldaps://127.0.0.1:$tls_port
LDAPI_URL=$(ldapi_of "$dir")
LDAP_SUFFIX=$suffix
LDAP_BASE=$base
LDAP_SERVICE_DN=$service_dn
LDAP_SERVICE_PASSWORD_FILE=$dir/service.password
LDAP_REPLICATOR_DN=$replicator_dn
LDAP_REPLICATOR_PASSWORD_FILE=$dir/replicator.password
LDAP_CA=$dir/ca.pem
LDAP_OTHER_CA=$dir/other-ca.pem
EOF
}

print_settings() {
  echo "SLAPD_PID=$(running_pid "$1")"
  cat "$1/settings"
}

# Stops slapd when the owner ends, unless the instance was stopped before,
# and then removes the folder given with --remove.
start_watchdog() {
  local dir=$1 owner=$2 pid=$3
  setsid bash -c '
    tail --pid="$1" -s 0.2 -f /dev/null
    if [ "$(cat "$2/slapd.pid" 2>/dev/null)" = "$3" ]; then
      kill "$3" 2>/dev/null
      for ((i = 0; i < 200; i++)); do kill -0 "$3" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$3" 2>/dev/null
    fi
    if [ -n "$4" ]; then rm -rf "$4"; fi
  ' watchdog "$owner" "$dir" "$pid" "$remove" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

# Starts slapd on the given ports and waits until it answers a search (at most
# 10 s). Returns 3 when a port was taken, 1 on any other failure.
launch() {
  local dir=$1 port=$2 tls_port=$3 owner=$4
  local urls="ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$tls_port/ $(ldapi_of "$dir")/"
  rm -f "$dir/slapd.pid"
  setsid slapd -d "${SLAPD_TEST_DEBUG:-none}" -F "$dir/slapd.d" -h "$urls" </dev/null >>"$dir/slapd.log" 2>&1 &
  local pid=$!
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      grep -q "Address already in use" "$dir/slapd.log" && return 3
      return 1
    fi
    if [ "$(cat "$dir/slapd.pid" 2>/dev/null)" = "$pid" ] &&
       admin ldapsearch "$dir" -b "" -s base -LLL supportedControl >/dev/null 2>&1; then
      start_watchdog "$dir" "$owner" "$pid"
      return 0
    fi
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  return 1
}

launch_on_free_ports() {
  local dir=$1 owner=$2 tries rc port tls_port
  for ((tries = 0; tries < 20; tries++)); do
    port=$((20000 + RANDOM % 40000))
    tls_port=$((20000 + RANDOM % 40000))
    [ "$port" -ne "$tls_port" ] || continue
    rc=0
    : >"$dir/slapd.log"
    launch "$dir" "$port" "$tls_port" "$owner" || rc=$?
    if [ "$rc" -eq 0 ]; then
      write_settings "$dir" "$port" "$tls_port"
      return 0
    fi
    [ "$rc" -eq 3 ] || { cat "$dir/slapd.log" >&2; die "slapd did not start in $dir"; }
  done
  die "no free pair of loopback ports found for $dir"
}

# The method's schema and access rules, exactly as they ship.
install_method_files() {
  local dir=$1
  admin ldapadd "$dir" -f "$ldap_src/schema.ldif" >/dev/null
  sed -e "s|@DATABASE@|olcDatabase={1}mdb,cn=config|" -e "s|@BASE@|$base|" \
      -e "s|@SERVICE_DN@|$service_dn|" -e "s|@REPLICATOR_DN@|$replicator_dn|" "$ldap_src/access.ldif.in" |
    admin ldapmodify "$dir" >/dev/null
  sed -e "s|@DATABASE@|olcDatabase={1}mdb,cn=config|" -e "s|@BASE@|$base|" \
      -e "s|@SERVICE_DN@|$service_dn|" "$ldap_src/ppolicy-access.ldif.in" |
    admin ldapmodify "$dir" >/dev/null
}

# One direction of multi-provider replication: consumer takes provider's changes.
replicate_from() {
  local consumer=$1 provider=$2 rid
  rid=$(printf '%03d' "$(setting "$provider" SERVER_ID)")
  admin ldapmodify "$consumer" >/dev/null <<EOF
dn: olcDatabase={1}mdb,cn=config
changetype: modify
add: olcSyncrepl
olcSyncrepl: rid=$rid provider=$(setting "$provider" LDAP_URL) bindmethod=simple
  binddn="$replicator_dn" credentials=$(cat "$consumer/replicator.password")
  searchbase="$suffix" type=refreshAndPersist retry="1 +" timeout=4 network-timeout=4
  starttls=critical tls_cacert=$consumer/ca.pem tls_reqcert=demand
-
replace: olcMultiProvider
olcMultiProvider: TRUE
EOF
}

cmd_start() {
  local dir=$1
  shift
  local join="" owner=$PPID
  while [ $# -gt 0 ]; do
    case $1 in
      --join) join=$(cd "$2" && pwd); shift 2 ;;
      --owner) owner=$2; shift 2 ;;
      --remove) remove=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  [ ${#dir} -lt 90 ] || die "$dir is too long a path for the ldapi socket"
  chmod 700 "$dir"
  mkdir "$dir/slapd.d" "$dir/db"
  umask 077

  local server_id=1
  if [ -n "$join" ]; then
    [ -n "$(running_pid "$join")" ] || die "$join runs no slapd to join"
    cp "$join/ca.pem" "$join/ca.key" "$join/other-ca.pem" "$join/service.password" "$join/replicator.password" "$dir/"
    # Each provider needs an id of its own; the first instance hands them out.
    local ids=$join/server-ids
    [ -f "$ids" ] || echo 1 >"$ids"
    server_id=$(($(cat "$ids") + 1))
    echo "$server_id" >"$ids"
  else
    make_ca "$dir" ca
    make_ca "$dir" other-ca
    rm -f "$dir/other-ca.key"
    openssl rand -hex 16 | tr -d '\n' >"$dir/service.password"
    openssl rand -hex 16 | tr -d '\n' >"$dir/replicator.password"
  fi
  make_server_certificate "$dir" "$dir"
  write_config "$dir" "$server_id"
  slapadd -n 0 -F "$dir/slapd.d" -l "$dir/config.ldif" >/dev/null 2>"$dir/slapadd.log" ||
    { cat "$dir/slapadd.log" >&2; die "slapadd refused the configuration"; }

  # An instance that is not fully set up is not left running.
  ready=0
  trap '[ "$ready" = 1 ] || cmd_stop "$dir"' EXIT
  launch_on_free_ports "$dir" "$owner"
  echo "SERVER_ID=$server_id" >>"$dir/settings"
  install_method_files "$dir"
  if [ -n "$join" ]; then
    replicate_from "$dir" "$join"
    replicate_from "$join" "$dir"
    local tries
    for ((tries = 0; tries < 300; tries++)); do
      admin ldapsearch "$dir" -b "$replicator_dn" -s base -LLL dn >/dev/null 2>&1 && break
      sleep 0.1
    done
    [ "$tries" -lt 300 ] || die "$dir did not receive $join's entries within 30 s"
  else
    write_entries "$dir" | admin ldapadd "$dir" >/dev/null
  fi
  ready=1
  print_settings "$dir"
}

cmd_stop() {
  local dir=$1 signal=TERM pid tries
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --kill) signal=KILL; shift ;;
      *) usage ;;
    esac
  done
  pid=$(running_pid "$dir")
  if [ -n "$pid" ]; then
    kill -"$signal" "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 200; tries++)); do
      [ -n "$(running_pid "$dir")" ] || break
      sleep 0.05
    done
    if [ -n "$(running_pid "$dir")" ]; then
      echo "slapd-test: slapd $pid in $dir did not stop within 10 s; killed" >&2
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  # The watchdog has nothing left to guard.
  if [ -f "$dir/watchdog.pid" ]; then
    kill -- "-$(cat "$dir/watchdog.pid")" 2>/dev/null || true
    rm -f "$dir/watchdog.pid"
  fi
}

cmd_restart() {
  local dir=$1
  shift
  local owner=$PPID
  while [ $# -gt 0 ]; do
    case $1 in
      --owner) owner=$2; shift 2 ;;
      --remove) remove=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  [ -f "$dir/settings" ] || die "$dir holds no instance"
  [ -z "$(running_pid "$dir")" ] || die "$dir is running"
  local port tls_port rc=0
  port=$(setting "$dir" LDAP_URL | sed 's/.*://')
  tls_port=$(setting "$dir" LDAPS_URL | sed 's/.*://')
  launch "$dir" "$port" "$tls_port" "$owner" || rc=$?
  [ "$rc" -eq 0 ] || { cat "$dir/slapd.log" >&2; die "slapd did not start again in $dir"; }
  print_settings "$dir"
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2
case $command in
  start) cmd_start "$dir" "$@" ;;
  stop) cmd_stop "$dir" "$@" ;;
  restart) cmd_restart "$dir" "$@" ;;
  env) [ -f "$dir/settings" ] || die "$dir holds no instance"; print_settings "$dir" ;;
  *) usage ;;
esac
