#!/usr/bin/env bash
# Provisions a SoftHSM2 token in a folder of its own, for tests and the demo.
#
#   provision-softhsm.sh DIR [--pin PIN] [--token-label TEXT] [--rsa LABEL:BITS]...
#                            [--ec LABEL:CURVE]... [--always-auth LABEL:BITS|CURVE]...
#                            [--cert LABEL]... [--trusted-cert LABEL]... [--cert-hex HEX]...
#                            [--extra-certs N] [--no-token]
#                            [--ca LABEL[:ISSUER]]... [--trusted LABEL[:ISSUER]]...
#                            [--issued LABEL:BITS|CURVE:ISSUER]...
#
# --rsa makes an RSA key pair and a self-signed certificate, both stored under LABEL;
# --ec does the same with an EC key pair on CURVE: P-256, P-384, P-521, brainpoolP256r1,
# brainpoolP384r1, brainpoolP512r1 or any other curve name OpenSSL knows (secp256k1, for a curve
# a reader should refuse); its private key may sign and derive (ECDH), and signs its own
# certificate with the digest of its curve's size (SHA-256 up to 256 bits, SHA-384 up to 384,
# SHA-512 above).
# --always-auth does the same with the private key marked CKA_ALWAYS_AUTHENTICATE, so that each
# of its operations needs a login of its own (listed after those of --rsa and --ec); a curve in
# place of BITS makes it an EC key.
# --cert stores a certificate without its private key; --trusted-cert does the same and marks it
# CKA_TRUSTED (as --trusted below, not as a CA; its row's kind is cert); --cert-hex does the same under the
# label whose bytes HEX spells (two hex digits a byte, no zero byte), for labels that hold
# newlines or other bytes no command line carries well; --extra-certs stores N more
# certificates labelled extra-0001 and on; --no-token leaves the token uninitialised.
# --ca makes a CA (an EC P-256 key pair) and stores its certificate without the key under LABEL:
# self-signed, or signed by the CA named ISSUER, given before it. --trusted does the same and
# marks the certificate CKA_TRUSTED (written in a security officer's session, the only one in
# which SoftHSM2 lets a certificate be marked so; GnuTLS's p11tool writes it, since OpenSC's
# pkcs11-tool cannot set the attribute). --issued makes a key pair (RSA of BITS, or EC on CURVE)
# whose certificate the CA ISSUER signs, both stored under LABEL. These three come after the
# others on the token, in the order given.
# DIR/softhsm2.conf is the configuration to export as SOFTHSM2_CONF. DIR/objects.tsv lists
# what was stored, one line each: kind (rsa, ec, cert, ca or trusted), label, bits, certificate
# DER file, key PEM file, and for an ec row the curve as given; a tab, newline or carriage
# return in a label is written there as \t, \n or \r, so that each object stays one line.
# DIR/user-pin and DIR/so-pin (readable by their owner alone) and DIR/token-label hold the user
# PIN, the security officer's PIN (for a test that marks a certificate trusted) and the token
# label, the defaults below or those given, as bytes without a line end: the tests read
# them there, so that the test PIN and label have this one source.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:?usage: provision-softhsm.sh DIR [options]}
shift
pin=123456 so_pin=12345678 token_label="QORV TEST" extra=0 init=yes
pairs=() always_auth=() certs=() cas=() issued=()
fail() { echo "provision-softhsm.sh: $*" >&2; exit 2; }
hex_label() {  # HEX: sets $label to the label it spells
  local hex=$1 i
  if ! [[ $hex =~ ^([0-9a-fA-F]{2})+$ ]]; then
    echo "provision-softhsm.sh: --cert-hex takes pairs of hex digits, not '$hex'" >&2
    return 2
  fi
  for ((i = 0; i < ${#hex}; i += 2)); do
    if [ "${hex:i:2}" = 00 ]; then
      echo "provision-softhsm.sh: a label cannot hold a zero byte" >&2
      return 2
    fi
  done
  # The format holds nothing but \xHH escapes of the checked digits; the x keeps a final
  # newline from the command substitution.
  label=$(printf "$(sed 's/../\\x&/g' <<< "$hex")x")  # shellcheck disable=SC2059
  label=${label%x}
}
row() {  # kind label bits certificate key [curve]: one line of objects.tsv
  local kind=$1 shown=${2//$'\t'/\\t}
  shown=${shown//$'\n'/\\n}
  shown=${shown//$'\r'/\\r}
  shift 2
  # The fields after the label, an ec row's curve among them, joined by tabs.
  (IFS=$'\t' && printf '%s\t%s\t%s\n' "$kind" "$shown" "$*") >> "$dir/objects.tsv"
}
# A key's kind from what follows its label: RSA bits (digits) or an EC curve's name.
key_kind() {  # spec
  if [[ $1 =~ ^[0-9]+$ ]]; then echo rsa; else echo ec; fi
}
checked_pair() {  # option kind LABEL:SPEC: the entry, when its spec is of that kind
  if [ "${3%:*}" = "$3" ] || [ "$(key_kind "${3##*:}")" != "$2" ]; then
    fail "$1 takes LABEL:$([ "$2" = rsa ] && echo BITS || echo CURVE), not '$3'"
  fi
  echo "$3"
}
while [ $# -gt 0 ]; do
  case $1 in
    --pin) pin=$2; shift 2 ;;
    --token-label) token_label=$2; shift 2 ;;
    --rsa) pairs+=("$(checked_pair --rsa rsa "$2")"); shift 2 ;;
    --ec) pairs+=("$(checked_pair --ec ec "$2")"); shift 2 ;;
    --always-auth) always_auth+=("$2"); shift 2 ;;
    --cert) certs+=("cert:$2"); shift 2 ;;
    --trusted-cert) certs+=("trusted:$2"); shift 2 ;;
    --cert-hex) hex_label "$2"; certs+=("cert:$label"); shift 2 ;;
    --extra-certs) extra=$2; shift 2 ;;
    --no-token) init=no; shift ;;
    --ca) cas+=("ca:$2"); shift 2 ;;
    --trusted) cas+=("trusted:$2"); shift 2 ;;
    --issued) issued+=("$2"); shift 2 ;;
    *) echo "provision-softhsm.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

module=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$dir/tokens" "$dir/objects"
dir=$(cd "$dir" && pwd)
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$dir" > "$dir/softhsm2.conf"
(umask 077 && printf '%s' "$pin" > "$dir/user-pin")  # a PIN: for its owner alone
(umask 077 && printf '%s' "$so_pin" > "$dir/so-pin")
printf '%s' "$token_label" > "$dir/token-label"
export SOFTHSM2_CONF=$dir/softhsm2.conf
: > "$dir/objects.tsv"
[ "$init" = yes ] || exit 0

softhsm2-util --init-token --free --label "$token_label" --so-pin "$so_pin" --pin "$pin" \
  > /dev/null

p11() { pkcs11-tool --module "$module" --login --pin "$pin" "$@" > /dev/null 2>&1; }

# A new RSA key of BITS as KEY (PEM). With QORV_KEY_POOL set (scripts/test.sh sets it for a
# run), the Nth key of a size is made once in that folder and copied into every token that asks
# for it: a token's keys still differ from each other, and the run makes each size's 4096-bit
# key once instead of once a token.
rsa_key() {  # bits n key
  local pooled
  if [ -z "${QORV_KEY_POOL:-}" ]; then
    openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$1" -out "$3" 2> /dev/null
    return
  fi
  mkdir -p "$QORV_KEY_POOL"
  pooled=$QORV_KEY_POOL/rsa-$1-$2.pem
  # One maker a key, however many tokens are provisioned at once.
  flock "$pooled.lock" bash -c '[ -s "$2" ] ||
    { openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$1" -out "$2.new" 2> /dev/null &&
      mv "$2.new" "$2"; }' rsa_key "$1" "$pooled"
  (umask 077 && cp "$pooled" "$3")
}

# A new EC key on CURVE as KEY (PEM), its curve named in it (never explicit parameters, which
# a card's CKA_EC_PARAMS seldom holds). EC keys take milliseconds to make: none is pooled.
ec_key() {  # curve key
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:$1" \
    -pkeyopt ec_param_enc:named_curve -out "$2" 2> /dev/null) ||
    fail "OpenSSL knows no EC curve '$1'"
}

new_key() {  # spec n key
  if [ "$(key_kind "$1")" = rsa ]; then rsa_key "$@"; else ec_key "$1" "$3"; fi
}

# The size of KEY's public key in bits: the modulus's, or the curve's field's.
key_bits() {  # key
  openssl pkey -in "$1" -noout -text_pub | sed -n '1s/.*(\([0-9]*\) bit).*/\1/p'
}

# The digest with which KEY signs its own certificate: SHA-256 for RSA; for EC the one that TLS
# 1.3 pairs with a curve of its size (SHA-384 for P-384, SHA-512 for P-521), so that a peer held
# to that curve's one signature scheme takes the certificate's own signature too.
self_digest() {  # spec key
  local bits
  [ "$(key_kind "$1")" = ec ] || { echo sha256; return; }
  bits=$(key_bits "$2")
  if [ "$bits" -gt 384 ]; then
    echo sha512
  elif [ "$bits" -gt 256 ]; then
    echo sha384
  else
    echo sha256
  fi
}

n=0
make_pair() {  # spec -> sets $key (PEM) and $cert (DER) under objects/
  n=$((n + 1))
  key=$dir/objects/$n.key.pem cert=$dir/objects/$n.cert.der
  new_key "$1" "$n" "$key"
  openssl req -x509 -new -key "$key" -"$(self_digest "$1" "$key")" \
    -out "$dir/objects/$n.cert.pem" -subj "/CN=qorv test $n/O=QORV test token" -days 365 \
    2> /dev/null
  openssl x509 -in "$dir/objects/$n.cert.pem" -outform DER -out "$cert"
}
store_pair() {  # label spec [key option]: stores $key and $cert under the label, with the ID n
  local kind usage=()
  kind=$(key_kind "$2")
  # An EC key signs and agrees keys (ECDH): pkcs11-tool's own usage for it would be decrypt,
  # sign and unwrap, without derive.
  [ "$kind" = rsa ] || usage=(--usage-sign --usage-derive)
  openssl pkcs8 -topk8 -nocrypt -in "$key" -outform DER -out "$dir/objects/$n.key.der"
  p11 --write-object "$dir/objects/$n.key.der" --type privkey --label "$1" \
    --id "$(printf '%02x' "$n")" "${usage[@]+"${usage[@]}"}" ${3:+"$3"}
  p11 --write-object "$cert" --type cert --label "$1" --id "$(printf '%02x' "$n")"
  if [ "$kind" = rsa ]; then
    row rsa "$1" "$2" "$cert" "$key"
  else
    row ec "$1" "$(key_bits "$key")" "$cert" "$key" "$2"
  fi
}

# The token in a PKCS #11 URI: every byte of its label percent-encoded, whatever it holds.
token_uri() {
  printf 'pkcs11:token=%s' "$(printf '%s' "$token_label" | od -An -v -tx1 | tr -d ' \n' |
    sed 's/../%&/g')"
}
# Stores the certificate PEM under the label with the ID, marked CKA_TRUSTED, in a security
# officer's session; the SO PIN reaches p11tool in its environment, never on its command line.
store_trusted() {  # label id pem [--mark-ca]
  GNUTLS_SO_PIN=$so_pin p11tool --provider "$module" --so-login --write --mark-trusted \
    ${4:+"$4"} --load-certificate "$3" --label "$1" --id "$2" "$(token_uri)" \
    < /dev/null > /dev/null 2>&1 || fail "p11tool could not store the trusted certificate $1"
}

for entry in "${pairs[@]+"${pairs[@]}"}"; do
  label=${entry%:*} spec=${entry##*:}
  make_pair "$spec"
  store_pair "$label" "$spec"
done
for entry in "${always_auth[@]+"${always_auth[@]}"}"; do
  label=${entry%:*} spec=${entry##*:}
  make_pair "$spec"
  store_pair "$label" "$spec" --always-auth
done
for entry in "${certs[@]+"${certs[@]}"}"; do
  label=${entry#*:}
  make_pair 2048
  if [ "${entry%%:*}" = trusted ]; then
    store_trusted "$label" "$(printf '%02x' "$n")" "$dir/objects/$n.cert.pem"
  else
    p11 --write-object "$cert" --type cert --label "$label" --id "$(printf '%02x' "$n")"
  fi
  row cert "$label" 2048 "$cert" ""
done
if [ "$extra" -gt 0 ]; then
  make_pair 2048
  for i in $(seq 1 "$extra"); do
    label=$(printf 'extra-%04d' "$i")
    # pkcs11-tool takes an ID of whole bytes: an even number of hex digits.
    p11 --write-object "$cert" --type cert --label "$label" --id "$(printf 'e0%04x' "$i")"
    row cert "$label" 2048 "$cert" ""
  done
fi


# CA certificates and the keys they sign; each CA's files are named after its label's index.
declare -A ca_cert=() ca_key=()
sign_with() {  # issuer csr extensions -> $cert (DER) signed by the CA issuer
  local pem=${cert%.der}.pem
  [ -n "${ca_cert[$1]:-}" ] || { echo "provision-softhsm.sh: no CA $1 before it" >&2; exit 2; }
  openssl x509 -req -in "$2" -CA "${ca_cert[$1]}" -CAkey "${ca_key[$1]}" -days 365 \
    -set_serial "0x$(openssl rand -hex 8)" -extfile <(printf '%b' "$3") -out "$pem" 2> /dev/null
  openssl x509 -in "$pem" -outform DER -out "$cert"
}
ca_extensions='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
for entry in "${cas[@]+"${cas[@]}"}"; do
  kind=${entry%%:*} entry=${entry#*:}
  label=${entry%%:*} issuer=""
  [ "$label" = "$entry" ] || issuer=${entry#*:}
  n=$((n + 1))
  key=$dir/objects/$n.key.pem cert=$dir/objects/$n.cert.der
  subject="/CN=qorv test CA $n/O=QORV test token"
  if [ -z "$issuer" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$key" \
      -out "$dir/objects/$n.cert.pem" -subj "$subject" -days 365 \
      -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' \
      2> /dev/null
    openssl x509 -in "$dir/objects/$n.cert.pem" -outform DER -out "$cert"
  else
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$key" \
      -out "$dir/objects/$n.csr" -subj "$subject" 2> /dev/null
    sign_with "$issuer" "$dir/objects/$n.csr" "$ca_extensions"
  fi
  ca_cert[$label]=$dir/objects/$n.cert.pem ca_key[$label]=$key
  if [ "$kind" = trusted ]; then
    store_trusted "$label" "$(printf '%02x' "$n")" "$dir/objects/$n.cert.pem" --mark-ca
  else
    p11 --write-object "$cert" --type cert --label "$label" --id "$(printf '%02x' "$n")"
  fi
  row "$kind" "$label" 256 "$cert" ""
done
for entry in "${issued[@]+"${issued[@]}"}"; do
  issuer=${entry##*:} rest=${entry%:*}
  label=${rest%:*} spec=${rest##*:}
  n=$((n + 1))
  key=$dir/objects/$n.key.pem cert=$dir/objects/$n.cert.der
  new_key "$spec" "$n" "$key"
  openssl req -new -key "$key" -out "$dir/objects/$n.csr" \
    -subj "/CN=qorv test $n/O=QORV test token" 2> /dev/null
  # An RSA key encrypts keys for its holder; an EC key agrees them.
  key_usage=keyEncipherment
  [ "$(key_kind "$spec")" = rsa ] || key_usage=keyAgreement
  sign_with "$issuer" "$dir/objects/$n.csr" \
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,$key_usage\nextendedKeyUsage=clientAuth\n"
  store_pair "$label" "$spec"
done
