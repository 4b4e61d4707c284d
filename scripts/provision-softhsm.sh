#!/usr/bin/env bash
# Provisions a SoftHSM2 token in a folder of its own, for tests and the demo.
#
#   provision-softhsm.sh DIR [--pin PIN] [--token-label TEXT] [--rsa LABEL:BITS]...
#                            [--cert LABEL]... [--extra-certs N] [--no-token]
#
# --rsa makes an RSA key pair and a self-signed certificate, both stored under LABEL;
# --cert stores a certificate without its private key; --extra-certs stores N more
# certificates labelled extra-0001 and on; --no-token leaves the token uninitialised.
# DIR/softhsm2.conf is the configuration to export as SOFTHSM2_CONF. DIR/objects.tsv lists
# what was stored, one line each: kind, label, bits, certificate DER file, key PEM file.
# DIR/user-pin (readable by its owner alone) and DIR/token-label hold the user PIN and the
# token label, the defaults below or those given, as bytes without a line end: the tests read
# them there, so that the test PIN and label have this one source.
set -euo pipefail

dir=${1:?usage: provision-softhsm.sh DIR [options]}
shift
pin=123456 so_pin=12345678 token_label="QORV TEST" extra=0 init=yes
rsa=() certs=()
while [ $# -gt 0 ]; do
  case $1 in
    --pin) pin=$2; shift 2 ;;
    --token-label) token_label=$2; shift 2 ;;
    --rsa) rsa+=("$2"); shift 2 ;;
    --cert) certs+=("$2"); shift 2 ;;
    --extra-certs) extra=$2; shift 2 ;;
    --no-token) init=no; shift ;;
    *) echo "provision-softhsm.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

module=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$dir/tokens" "$dir/objects"
dir=$(cd "$dir" && pwd)
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$dir" > "$dir/softhsm2.conf"
(umask 077 && printf '%s' "$pin" > "$dir/user-pin")  # a PIN: for its owner alone
printf '%s' "$token_label" > "$dir/token-label"
export SOFTHSM2_CONF=$dir/softhsm2.conf
: > "$dir/objects.tsv"
[ "$init" = yes ] || exit 0

softhsm2-util --init-token --free --label "$token_label" --so-pin "$so_pin" --pin "$pin" \
  > /dev/null

p11() { pkcs11-tool --module "$module" --login --pin "$pin" "$@" > /dev/null 2>&1; }
n=0
make_pair() {  # bits -> sets $key (PEM) and $cert (DER) under objects/
  n=$((n + 1))
  key=$dir/objects/$n.key.pem cert=$dir/objects/$n.cert.der
  openssl req -x509 -newkey "rsa:$1" -nodes -keyout "$key" -out "$dir/objects/$n.cert.pem" \
    -subj "/CN=qorv test $n/O=QORV test token" -days 365 2> /dev/null
  openssl x509 -in "$dir/objects/$n.cert.pem" -outform DER -out "$cert"
}

for entry in "${rsa[@]+"${rsa[@]}"}"; do
  label=${entry%:*} bits=${entry##*:}
  make_pair "$bits"
  openssl pkcs8 -topk8 -nocrypt -in "$key" -outform DER -out "$dir/objects/$n.key.der"
  p11 --write-object "$dir/objects/$n.key.der" --type privkey --label "$label" \
    --id "$(printf '%02x' "$n")"
  p11 --write-object "$cert" --type cert --label "$label" --id "$(printf '%02x' "$n")"
  printf 'rsa\t%s\t%s\t%s\t%s\n' "$label" "$bits" "$cert" "$key" >> "$dir/objects.tsv"
done
for label in "${certs[@]+"${certs[@]}"}"; do
  make_pair 2048
  p11 --write-object "$cert" --type cert --label "$label" --id "$(printf '%02x' "$n")"
  printf 'cert\t%s\t2048\t%s\t\n' "$label" "$cert" >> "$dir/objects.tsv"
done
if [ "$extra" -gt 0 ]; then
  make_pair 2048
  for i in $(seq 1 "$extra"); do
    label=$(printf 'extra-%04d' "$i")
    # pkcs11-tool takes an ID of whole bytes: an even number of hex digits.
    p11 --write-object "$cert" --type cert --label "$label" --id "$(printf 'e0%04x' "$i")"
    printf 'cert\t%s\t2048\t%s\t\n' "$label" "$cert" >> "$dir/objects.tsv"
  done
fi
