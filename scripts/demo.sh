#!/usr/bin/env bash
# Installs what is missing and builds only what runs here: the i386 veskhost
# and its server module (the deliverable build) as the server host, the
# native veskhost and its client module as the client host. Then runs the
# deployment: the server host on a loopback port with a fresh directory file
# a fresh directory key and fresh certificates, from a configuration file, and a client host process
# that logs in over TLS twice: with the typed password against a salted SHA-1
# hash (the server stores the plain password it is then sent, sealed under the
# directory key), and with a
# CHAP answer that only the stored plain password can check. The server is
# stopped cleanly at the end, and on every other way out. The tests and
# everything else are built by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
for preset in i386 native; do
  cmake --preset "$preset" -DWISTRA_TESTS=OFF -DWISTRA_BENCH=OFF >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target veskhost
done
echo

veskhost=build/i386/host/veskhost/veskhost   # the server host
client=build/native/host/veskhost/veskhost   # the client host
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server"
    wait "$server" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

user=alice
password='open sesame'
salt=5a17903ce1086bd2449f21c70eb37865
hexbytes() { sed 's/../\\x&/g'; }  # hex to printf escapes

# The user's record: a salted SHA-1 hash only ("Password Hash" type 8:
# SHA-1(password ‖ salt), the salt, one trailing byte).
digest=$(printf '%s'"$(hexbytes <<<"$salt")" "$password" | sha1sum | cut -c1-40)
"$veskhost" tls-init "$work/tls" >/dev/null
# The key the server host seals the passwords it stores under.
"$veskhost" directory-key "$work/users.key"
"$veskhost" user set "$user" --password-hash "08${digest}${salt}00" --directory "$work/users.db"
echo "directory $work/users.db: user \"$user\" holds only a salted SHA-1 hash"

# The server host; it is ready when it says where it listens.
mkfifo "$work/ready"
cat >"$work/veskhost.conf" <<EOF
Listen 127.0.0.1:0
Directory $work/users.db
DirectoryKey $work/users.key
TlsCert $work/tls/server.pem
TlsKey $work/tls/server.key
Log $work/serve.log
EOF
"$veskhost" serve --config "$work/veskhost.conf" --check
"$veskhost" serve --config "$work/veskhost.conf" >"$work/ready" &
server=$!
exec 3<"$work/ready"
read -r -t 60 -u 3 line || { echo "the server host did not start" >&2; exit 1; }
address=${line#listening on }
echo "server host: $line"

connect=(--connect "$address" --tls-ca "$work/tls/ca.pem" --user "$user")
echo
echo "1. typed password against the salted SHA-1 hash, over TLS:"
"$client" login "${connect[@]}" --typed "$password"

# A CHAP answer as a dial-in front end hands it over: id, three bytes, the
# challenge in 32 bytes with its length, MD5(id ‖ password ‖ challenge) in 32
# bytes with its length (lengths little-endian).
id=2a
challenge=0123456789abcdeffedcba9876543210
response=$(printf "$(hexbytes <<<"$id")%s$(hexbytes <<<"$challenge")" "$password" | md5sum | cut -c1-32)
pad=$(printf '%032d' 0)
chap="${id}000000${challenge}${pad}10000000${response}${pad}10000000"
echo
echo "2. a CHAP answer against the synced plain password, over TLS:"
"$client" login "${connect[@]}" --typed-hex "$chap" --typed-type 5

kill -TERM "$server"
wait "$server"
server=""
echo
echo "the synced password as the directory holds it (sealed_by: the key it is sealed under):"
"$veskhost" user show "$user" --directory "$work/users.db" --directory-key "$work/users.key"
echo
echo "server host stopped; its log:"
cat "$work/serve.log"
