#!/usr/bin/env bash
# A PKCS #11 token on a software TPM: swtpm (a TPM 2.0 of its own, its state in DIR) and
# tpm2-pkcs11 (its store in DIR), holding an EC P-256 key made inside the TPM and its
# self-signed certificate. Every start makes a fresh TPM, token, key and PINs.
#
#   tpm-token.sh start DIR          makes the TPM and the token in DIR and leaves swtpm running
#   tpm-token.sh stop DIR           stops swtpm, by its process ID
#   tpm-token.sh run DIR COMMAND... starts, runs the command with the token's environment,
#                                   stops, and exits with the command's status
#
# DIR/tpm.env holds the environment that points a program at the token (source it):
# TPM2_PKCS11_TCTI and TPM2_PKCS11_STORE (the module's TPM and store), TPM2_PKCS11_LOG_LEVEL
# and TSS2_LOG (the module's own lines off), QORV_PKCS11_MODULE and QORV_TPM_PKCS11_MODULE
# (tpm2-pkcs11's module), QORV_TOKEN_DIR and QORV_TOKEN_PIN_HEX, as the JVM tests read a token.
# DIR/user-pin and DIR/so-pin (for their owner alone) hold the PINs, random for each start;
# DIR/token-label the token's label; DIR/objects.tsv lists the key and certificate as
# provision-softhsm.sh does: an ec row whose key file is empty, since the key never leaves the
# TPM.
#
# swtpm listens on a Unix socket in DIR (no port, no network; in a private temporary folder
# that stop removes, where DIR's path is too long for a socket's), and nothing else is written
# outside DIR: no resource manager or D-Bus is needed, since only the module and GnuTLS's tools
# (one at a time) talk to the TPM, and each flushes what it loads. The TPM's dictionary-attack lockout
# is relaxed so that a test's wrong PINs never lock the key out for the rest of the run.
# Needs swtpm, libtpm2-pkcs11-1, tpm2-tools and gnutls-bin (p11tool, certtool); no root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

stack_action_and_dir "$@"
shift 2
token_label="QORV TPM" key_label=tpm-p256 key_id=01

fail() { echo "tpm-token.sh: $*" >&2; exit 1; }

tpm_module() {
  local candidate
  for candidate in /usr/lib/*/pkcs11/libtpm2_pkcs11.so /usr/lib/*/libtpm2_pkcs11.so.1; do
    [ -e "$candidate" ] && { echo "$candidate"; return 0; }
  done
  fail "no libtpm2_pkcs11.so: install libtpm2-pkcs11-1"
}

swtpm_pid() { running_pid "$dir/swtpm.pid" "swtpm socket"; }

# swtpm's sockets: in DIR, or, where DIR's path leaves a Unix socket's 107 bytes too little
# room, in a private temporary folder that stop removes (DIR/socket-dir names it).
socket_dir() {
  if [ -s "$dir/socket-dir" ]; then cat "$dir/socket-dir"; else echo "$dir"; fi
}

stop_tpm() {
  local sockets
  stop_one "$dir/swtpm.pid" "swtpm socket"
  sockets=$(socket_dir)
  [ "$sockets" = "$dir" ] || rm -rf "$sockets"
  rm -f "$dir/socket-dir"
}

start_tpm() {
  local socket i
  rm -f "$dir/socket-dir"
  # The TCTI finds the control socket beside the server's: DIR/tpm.sock.ctrl, 14 bytes more.
  if [ $((${#dir} + 14)) -gt 100 ]; then
    mktemp -d -t qorv-tpm.XXXXXX > "$dir/socket-dir"
  fi
  socket=$(socket_dir)/tpm.sock
  rm -rf "$dir/tpm-state" "$socket" "$socket.ctrl"
  mkdir -m 700 "$dir/tpm-state"
  swtpm socket --tpm2 --tpmstate "dir=$dir/tpm-state" --server "type=unixio,path=$socket" \
    --ctrl "type=unixio,path=$socket.ctrl" --flags not-need-init,startup-clear \
    --log "file=$dir/swtpm.log" > "$dir/swtpm.out" 2>&1 < /dev/null &
  local pid=$!
  echo "$pid" > "$dir/swtpm.pid"
  # Right after the fork the child may not run swtpm yet, so only its end counts as a failure.
  for ((i = 0; i < 200; i++)); do
    [ -S "$socket" ] && [ -S "$socket.ctrl" ] && return 0
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.05
  done
  cat "$dir/swtpm.out" >&2
  fail "swtpm did not come up within 10 s (log: $dir/swtpm.log)"
}

# A PIN of eight random digits, for its owner alone.
new_pin() {  # file
  (umask 077 && printf '%08d' "$(($(od -An -N4 -tu4 /dev/urandom) % 100000000))" > "$1")
}

write_env() {
  {
    printf 'export TPM2_PKCS11_TCTI=%q TPM2_PKCS11_STORE=%q\n' "$tcti" "$dir/store"
    printf 'export TPM2_PKCS11_LOG_LEVEL=0 TSS2_LOG=all+none\n'
    printf 'export QORV_PKCS11_MODULE=%q QORV_TPM_PKCS11_MODULE=%q\n' "$module" "$module"
    printf 'export QORV_TOKEN_DIR=%q\n' "$dir"
    printf 'export QORV_TOKEN_PIN_HEX=%q\n' "$(od -An -v -tx1 "$dir/user-pin" | tr -d ' \n')"
  } > "$dir/tpm.env"
}

# GnuTLS's tools on the token; the PINs reach them in their environment (GNUTLS_PIN,
# GNUTLS_SO_PIN), never on a command line.
p11tool_on() { p11tool --provider "$module" "$@" < /dev/null; }
token_uri="pkcs11:token=QORV%20TPM"

make_token() {
  local key_uri="$token_uri;object=$key_label"
  rm -rf "$dir/store" "$dir/objects"
  # The store holds the key's blob, sealed under the PIN: for its owner alone too.
  mkdir -m 700 "$dir/store"
  mkdir -p "$dir/objects"
  new_pin "$dir/user-pin"
  new_pin "$dir/so-pin"
  # A test may try wrong PINs: up to 1,000 failures before a lockout of one second.
  TPM2TOOLS_TCTI=$tcti tpm2_dictionarylockout --setup-parameters \
    --max-tries=1000 --recovery-time=1 --lockout-recovery-time=1 > /dev/null
  # The module makes its store and the TPM's primary key at the first C_InitToken.
  GNUTLS_SO_PIN=$(cat "$dir/so-pin") p11tool_on --initialize --label "$token_label" \
    "pkcs11:token=" > /dev/null
  GNUTLS_SO_PIN=$(cat "$dir/so-pin") GNUTLS_PIN=$(cat "$dir/user-pin") \
    p11tool_on --initialize-pin "$token_uri" > /dev/null
  GNUTLS_PIN=$(cat "$dir/user-pin") p11tool_on --login --generate-privkey ECDSA \
    --curve secp256r1 --label "$key_label" --id "$key_id" --outfile "$dir/objects/key.pub.pem" \
    "$token_uri" > /dev/null
  printf 'cn = "qorv test tpm key"\norganization = "QORV test TPM"\nserial = %d\n%s\n' \
    "$(od -An -N4 -tu4 /dev/urandom)" 'expiration_days = 365
signing_key
tls_www_client
tls_www_server' > "$dir/objects/cert.template"
  GNUTLS_PIN=$(cat "$dir/user-pin") certtool --provider "$module" --generate-self-signed \
    --load-privkey "$key_uri;type=private" --load-pubkey "$key_uri;type=public" \
    --template "$dir/objects/cert.template" --outfile "$dir/objects/cert.pem" \
    < /dev/null > /dev/null 2>&1 || fail "certtool could not sign the certificate in the TPM"
  openssl x509 -in "$dir/objects/cert.pem" -outform DER -out "$dir/objects/cert.der"
  GNUTLS_PIN=$(cat "$dir/user-pin") p11tool_on --login --write --load-certificate \
    "$dir/objects/cert.pem" --label "$key_label" --id "$key_id" "$token_uri" > /dev/null
  printf 'ec\t%s\t256\t%s\t\tP-256\n' "$key_label" "$dir/objects/cert.der" > "$dir/objects.tsv"
  printf '%s' "$token_label" > "$dir/token-label"
}

start_token() {
  if swtpm_pid > /dev/null; then
    fail "a TPM already runs in $dir: stop it first"
  fi
  module=$(tpm_module)
  command -v swtpm > /dev/null || fail "no swtpm: install swtpm"
  start_tpm
  tcti="swtpm:path=$(socket_dir)/tpm.sock"
  export TPM2_PKCS11_TCTI=$tcti TPM2_PKCS11_STORE=$dir/store
  export TPM2_PKCS11_LOG_LEVEL=0 TSS2_LOG=all+none
  make_token > "$dir/make-token.log" 2>&1
  write_env
}

# On a failed start: what the token's making wrote, and the TPM stopped.
after_start() {
  local status=$?
  [ "$status" -eq 0 ] && return
  [ ! -s "$dir/make-token.log" ] || tail -n 20 "$dir/make-token.log" >&2
  stop_tpm
  exit "$status"
}

case $action in
  start)
    trap after_start EXIT
    start_token
    ;;
  stop) stop_tpm ;;
  run)
    [ $# -gt 0 ] || fail "run needs a command"
    trap 'after_start; stop_tpm' EXIT
    start_token
    # shellcheck disable=SC1091
    . "$dir/tpm.env"
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *) usage >&2; exit 2 ;;
esac
