#!/usr/bin/env bash
# A virtual smart card on a real PC/SC stack: pcsc-lite's pcscd with vsmartcard's vpcd reader
# driver, and our card relay (tests/pcsc/virtual_card) playing libcacard's emulated CAC card in
# it, read through OpenSC's PKCS #11 module. Every start makes a fresh card: an RSA-2048 key pair, its
# certificate (from an issuer of its own with an EC key) and a random six-digit PIN with three
# tries.
#
#   pcsc-card.sh start DIR          makes the card in DIR and starts the stack
#   pcsc-card.sh stop DIR           stops what start started, by its process IDs
#   pcsc-card.sh restart-pcscd DIR  stops pcscd and starts it again; the card stays in
#   pcsc-card.sh new-card DIR       a fresh card (key, certificate, PIN) in the running reader
#   pcsc-card.sh make-card DIR      only the card's files (the NSS database, key, certificate)
#   pcsc-card.sh send DIR COMMAND   a command to the relay (status, remove, insert,
#                                   drop-after N|off, delay MS, unblock); prints its answer
#   pcsc-card.sh run DIR COMMAND... starts the stack, runs the command with its environment,
#                                   stops the stack, and exits with the command's status
#
# DIR/card.env holds the environment that points a program at the card (source it):
# PCSCLITE_CSOCK_NAME (pcscd's socket in DIR), OPENSC_CONF (OpenSC limited to its cac driver),
# QORV_PKCS11_MODULE (OpenSC's module, for the forwarding stand-in; QORV_CARD_PKCS11_MODULE
# names it too), QORV_CARD_DIR, QORV_TOKEN_DIR and
# QORV_TOKEN_PIN_HEX, as the JVM tests read a token. DIR/user-pin (for its owner alone) holds
# the PIN; DIR/objects.tsv lists the key and certificate as provision-softhsm.sh does.
#
# pcscd runs in a mount and network namespace of its own: a folder of DIR is bound over /run
# there, so its socket stays away from any system pcscd, and vpcd (which listens on every
# address) and the relay meet on that namespace's loopback, reachable from nowhere else.
# Needs root (unshare, nsenter), pcscd, vsmartcard-vpcd, libnss3-tools, openssl and opensc-pkcs11.
# QORV_VIRTUAL_CARD names the relay program (default: build/plain/tests/pcsc/qorv_virtual_card);
# QORV_CARD_PIN_TRIES sets the PIN's tries (default 3).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stack_action_and_dir "$@"
shift 2
relay=${QORV_VIRTUAL_CARD:-$root/build/plain/tests/pcsc/qorv_virtual_card}
nickname=qorv-card

fail() { echo "pcsc-card.sh: $*" >&2; exit 1; }

opensc_module() {
  local candidate
  for candidate in /usr/lib/*/opensc-pkcs11.so /usr/lib/opensc-pkcs11.so; do
    [ -e "$candidate" ] && { echo "$candidate"; return 0; }
  done
  fail "no opensc-pkcs11.so: install opensc-pkcs11"
}

# Waits up to 20 s for a condition (a command), or fails with the log named.
wait_for() {  # what log command...
  local what=$1 log=$2 i
  shift 2
  for ((i = 0; i < 400; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  [ ! -f "$log" ] || tail -n 20 "$log" >&2
  fail "$what did not come up (log: $log)"
}

make_card() {
  local card=$dir/card pin
  rm -rf "$card"
  mkdir -p "$card/nssdb"
  # A PIN of its own for every card, kept for its owner alone; it reaches the tools in files.
  # Six digits: the card takes 4 to 8, and a test's wrong PIN (the right one and a digit)
  # must still fit.
  pin=$(printf '%06d' "$(($(od -An -N4 -tu4 /dev/urandom) % 1000000))")
  (umask 077 && printf '%s' "$pin" > "$dir/user-pin" && printf '%s\n' "$pin" > "$card/pin.txt" &&
    od -An -N18 -tx1 /dev/urandom | tr -d ' \n' > "$card/transport.txt")
  # The card's certificate comes from an issuer of its own with an EC key (not on the card), as
  # a card's does. A self-signed one would carry a PKCS #1 v1.5 signature, and a TLS 1.2 client
  # offers no certificate signed in a way that the server's signature list leaves out: a
  # server that takes only PSS would then get none. The issuer's key is used once and deleted.
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$card/issuer-key.pem" -out "$card/issuer.pem" \
    -subj "/CN=qorv test card issuer/O=QORV test card" -days 365 2> /dev/null &&
    openssl req -newkey rsa:2048 -nodes -keyout "$card/key.pem" -out "$card/request.pem" \
      -subj "/CN=qorv test card/O=QORV test card" 2> /dev/null)
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n' \
    > "$card/leaf.ext"
  openssl x509 -req -in "$card/request.pem" -CA "$card/issuer.pem" -CAkey "$card/issuer-key.pem" \
    -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -days 365 -sha256 \
    -extfile "$card/leaf.ext" -out "$card/cert.pem" 2> /dev/null
  rm -f "$card/issuer-key.pem" "$card/request.pem" "$card/leaf.ext"
  openssl x509 -in "$card/cert.pem" -outform DER -out "$card/cert.der"
  openssl pkcs12 -export -inkey "$card/key.pem" -in "$card/cert.pem" -name "$nickname" \
    -passout "file:$card/transport.txt" -out "$card/card.p12"
  certutil -N -d "sql:$card/nssdb" -f "$card/pin.txt"
  pk12util -i "$card/card.p12" -d "sql:$card/nssdb" -k "$card/pin.txt" \
    -w "$card/transport.txt" > /dev/null
  rm -f "$card/card.p12" "$card/transport.txt" "$card/pin.txt"
  # OpenSC's cac driver labels the first certificate and its key so.
  printf 'rsa\tCAC ID Certificate\t2048\t%s\t%s\n' "$card/cert.der" "$card/key.pem" \
    > "$dir/objects.tsv"
  # and the token after the certificate's common name.
  printf '%s' "qorv test card" > "$dir/token-label"
}

start_namespace() {
  rm -rf "$dir/run" "$dir/namespace-ready"
  mkdir -p "$dir/run"
  # The namespaces live as long as this process: pcscd and the relay enter them.
  unshare -m -n --propagation private sh -c \
    'ip link set lo up && mount --bind "$1" /run && : > "$2" && exec sleep infinity' \
    namespace "$dir/run" "$dir/namespace-ready" > "$dir/namespace.log" 2>&1 &
  echo $! > "$dir/namespace.pid"
  wait_for "the namespace" "$dir/namespace.log" test -e "$dir/namespace-ready"
}

namespace_pid() { running_pid "$dir/namespace.pid" "sleep infinity" || fail "no stack in $dir"; }

start_pcscd() {
  local holder
  holder=$(namespace_pid)
  rm -f "$dir/run/pcscd/pcscd.comm"
  nsenter -t "$holder" -m -n pcscd --foreground --config "$dir/readers" > "$dir/pcscd.log" 2>&1 &
  echo $! > "$dir/pcscd.pid"
  wait_for pcscd "$dir/pcscd.log" test -S "$dir/run/pcscd/pcscd.comm"
}

start_relay() {
  local holder port
  holder=$(namespace_pid)
  port=$(cat "$dir/port")
  [ -x "$relay" ] || fail "no relay program at $relay (build it, or set QORV_VIRTUAL_CARD)"
  rm -f "$dir/control"
  nsenter -t "$holder" -n "$relay" --nss-db "$dir/card/nssdb" --cert "$nickname" \
    --vpcd-port "$port" --control "$dir/control" --pin-tries "${QORV_CARD_PIN_TRIES:-3}" \
    > "$dir/relay.log" 2>&1 &
  echo $! > "$dir/relay.pid"
  wait_for "the relay" "$dir/relay.log" test -S "$dir/control"
  # Answers once vpcd has powered the card up.
  "$relay" --send "$dir/control" insert > /dev/null || fail "the card did not reach the reader"
}

write_config() {
  local module
  module=$(opensc_module)
  mkdir -p "$dir/readers"
  printf 'FRIENDLYNAME "QORV virtual reader"\nDEVICENAME /dev/null:%s\nLIBPATH %s\nCHANNELID %s\n' \
    "$(cat "$dir/port")" /usr/lib/pcsc/drivers/serial/libifdvpcd.so "$(cat "$dir/port")" \
    > "$dir/readers/vpcd"
  cat > "$dir/opensc.conf" << 'EOF'
app default {
  debug = 0;
  card_drivers = cac;
  framework pkcs15 {
    use_file_caching = no;
  }
}
EOF
  {
    printf 'export PCSCLITE_CSOCK_NAME=%q\n' "$dir/run/pcscd/pcscd.comm"
    printf 'export OPENSC_CONF=%q\n' "$dir/opensc.conf"
    printf 'export QORV_PKCS11_MODULE=%q QORV_CARD_PKCS11_MODULE=%q\n' "$module" "$module"
    printf 'export QORV_CARD_DIR=%q QORV_TOKEN_DIR=%q\n' "$dir" "$dir"
    printf 'export QORV_TOKEN_PIN_HEX=%q\n' "$(od -An -v -tx1 "$dir/user-pin" | tr -d ' \n')"
  } > "$dir/card.env"
}

stop_stack() {
  stop_one "$dir/relay.pid" qorv_virtual_card
  stop_one "$dir/pcscd.pid" pcscd
  stop_one "$dir/namespace.pid" "sleep infinity"
}

start_stack() {
  if running_pid "$dir/namespace.pid" "sleep infinity" > /dev/null; then
    fail "a stack already runs in $dir: stop it first"
  fi
  make_card
  # Any port does: the namespace's loopback is ours alone. vpcd listens on it and the next.
  shuf -i 20000-60000 -n 1 > "$dir/port"
  write_config
  start_namespace
  start_pcscd
  start_relay
}

case $action in
  start) start_stack || { stop_stack; exit 1; } ;;
  stop) stop_stack ;;
  restart-pcscd)
    stop_one "$dir/pcscd.pid" pcscd
    start_pcscd
    "$relay" --send "$dir/control" insert > /dev/null || fail "the card did not come back"
    ;;
  new-card)
    stop_one "$dir/relay.pid" qorv_virtual_card
    make_card
    write_config
    start_relay
    ;;
  make-card) make_card ;;
  send) exec "$relay" --send "$dir/control" "$@" ;;
  run)
    [ $# -gt 0 ] || fail "run needs a command"
    trap stop_stack EXIT
    start_stack
    # shellcheck disable=SC1091
    . "$dir/card.env"
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *) usage >&2; exit 2 ;;
esac
