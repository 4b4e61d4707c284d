#!/usr/bin/env bash
# Runs a command beside openCryptoki's soft token, in an environment of its own: a private
# mount, IPC and PID namespace in which the test's folder takes the place of openCryptoki's
# configuration (/etc/opencryptoki), its token data (/var/lib/opencryptoki), its run folder
# (/run: the slot daemon's socket and PID file, the lock files) and /dev/shm (the token's shared
# memory). The slot daemon starts there and ends with the command; the mounts, the shared memory
# and every process go with the namespace, so nothing outside DIR is left behind.
#
#   ock-token.sh run DIR COMMAND [ARGUMENT]...
#
# The token gets one RSA key pair of 2048 bits with its self-signed certificate, both under the
# label "ock-key". The command finds, as the tests of SoftHSM2 tokens do: QORV_TOKEN_DIR (DIR,
# with user-pin, token-label and objects.tsv), QORV_TOKEN_PIN_HEX and QORV_PKCS11_MODULE (the
# module, for the host stand-in of the maker's module to forward to). Needs root (the
# namespaces and the mounts), unshare, openCryptoki, OpenSC's pkcs11-tool and OpenSSL; without
# them it exits 77, which CTest counts as skipped.
set -euo pipefail

usage() { echo "usage: ock-token.sh run DIR COMMAND [ARGUMENT]..." >&2; exit 2; }
[ $# -ge 3 ] && [ "$1" = run ] || usage
dir=$2
shift 2

module=${QORV_OCK_MODULE:-/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)/opencryptoki/libopencryptoki.so}
skip() { echo "skipped: $1"; exit 77; }

if [ "${QORV_OCK_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "openCryptoki's own environment needs root"
  for tool in unshare pkcsslotd pkcsconf pkcs11-tool openssl; do
    command -v "$tool" > /dev/null || skip "no $tool"
  done
  [ -e "$module" ] || skip "no openCryptoki module at $module"
  getent group pkcs11 > /dev/null || skip "no pkcs11 group (openCryptoki's package makes it)"
  rm -rf "$dir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # --fork makes the command's shell the namespace's first process: when it ends, every process
  # left in the namespace, the slot daemon included, is ended with it.
  QORV_OCK_INSIDE=1 exec unshare --mount --ipc --pid --fork --mount-proc --propagation private \
    "$0" run "$dir" "$@"
fi

state=$dir/state
mkdir -p "$state/etc" "$state/lib/swtok/TOK_OBJ" "$state/run/lock/opencryptoki/swtok" \
  "$dir/objects"
chgrp -R pkcs11 "$state"
chmod -R 0770 "$state/lib" "$state/run/lock"
printf 'version opencryptoki-3.1\nslot 0\n{\nstdll = libpkcs11_sw.so\n}\n' \
  > "$state/etc/opencryptoki.conf"
mount --bind "$state/etc" /etc/opencryptoki
mount --bind "$state/lib" /var/lib/opencryptoki
mount --bind "$state/run" /run
# The token's state is shared memory under /dev/shm (POSIX shared memory, which the IPC
# namespace does not separate): a folder of its own, so that two tokens at once never meet and
# nothing is left in the machine's /dev/shm.
mount -t tmpfs -o mode=1777,size=16m tmpfs /dev/shm

stop_daemon() {
  [ -s /run/pkcsslotd.pid ] && kill "$(cat /run/pkcsslotd.pid)" 2> /dev/null || true
}
trap stop_daemon EXIT
pkcsslotd
for _ in $(seq 50); do [ -S /run/pkcsslotd.socket ] && break; sleep 0.1; done

# The soft token's PINs are 4 to 8 characters; its SO PIN starts as 87654321.
pin=24681357 so_pin=13572468 label="QORV OCK TEST"
(umask 077 && printf '%s' "$pin" > "$dir/user-pin")
printf '%s' "$label" > "$dir/token-label"
log=$dir/provision.log
{
  printf '%s\n' "$label" | pkcsconf -I -c 0 -S 87654321
  pkcsconf -P -c 0 -S 87654321 -n "$so_pin"
  pkcsconf -u -c 0 -S "$so_pin" -n "$pin"
  key=$dir/objects/1.key.pem cert=$dir/objects/1.cert.der
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$key"
  openssl req -x509 -new -key "$key" -out "$dir/objects/1.cert.pem" -days 365 \
    -subj "/CN=qorv ock test/O=QORV test token"
  openssl x509 -in "$dir/objects/1.cert.pem" -outform DER -out "$cert"
  openssl pkcs8 -topk8 -nocrypt -in "$key" -outform DER -out "$dir/objects/1.key.der"
  p11() { pkcs11-tool --module "$module" --login --pin "$pin" "$@"; }
  p11 --write-object "$dir/objects/1.key.der" --type privkey --label ock-key --id 01
  p11 --write-object "$cert" --type cert --label ock-key --id 01
} > "$log" 2>&1 < /dev/null || { cat "$log"; exit 1; }
printf 'rsa\tock-key\t2048\t%s\t%s\n' "$cert" "$key" > "$dir/objects.tsv"

QORV_TOKEN_PIN_HEX=$(od -An -v -tx1 "$dir/user-pin" | tr -d ' \n')
export QORV_TOKEN_DIR=$dir QORV_TOKEN_PIN_HEX QORV_PKCS11_MODULE=$module
status=0
"$@" || status=$?
exit "$status"
