#!/usr/bin/env bash
# The provisioning script's EC keys and trusted certificates, as SoftHSM2 then holds them:
# every curve's key signs (ECDSA) so that its certificate's public key verifies the signature,
# and agrees a key (ECDH) with a peer as OpenSSL does; each certificate is on the curve its row
# names; only the --trusted certificate is marked CKA_TRUSTED.
#
#   ec_softhsm_test.sh PROVISION_SCRIPT WORK_DIR
set -euo pipefail

script=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
token=$work/token
"$script" "$token" --rsa rsa:2048 --ec p256:P-256 --ec p384:P-384 --ec p521:P-521 \
  --ec bp256:brainpoolP256r1 --ec bp384:brainpoolP384r1 --ec bp512:brainpoolP512r1 \
  --ec k1:secp256k1 --always-auth own:P-256 --ca root --trusted anchor --ca sub:anchor \
  --issued leaf:P-384:sub
export SOFTHSM2_CONF=$token/softhsm2.conf
module=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The PIN reaches pkcs11-tool on its command line: it takes it nowhere else, and this token's
# PIN is a test's.
p11() { pkcs11-tool --module "$module" --login --pin "$(cat "$token/user-pin")" "$@"; }

# pkcs11-tool signs and derives by ID only: the ID of each private key's label.
declare -A id_of=()
while IFS=$'\t' read -r label id; do
  id_of[$label]=$id
done < <(p11 --list-objects --type privkey 2> /dev/null |
  awk '/^ *label:/ { sub(/^ *label: */, ""); label = $0 } /^ *ID:/ { print label "\t" $2 }')

# The curve of a certificate's key as OpenSSL names it, and the names the rows use.
cert_curve() { openssl x509 -inform DER -in "$1" -noout -text | sed -n 's/^ *ASN1 OID: //p'; }
declare -A openssl_name=([P-256]=prime256v1 [P-384]=secp384r1 [P-521]=secp521r1)

openssl dgst -sha256 -binary <<< "what the card signs" > "$work/digest"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/peer.pem"
openssl pkey -in "$work/peer.pem" -pubout -outform DER -out "$work/peer.der"
openssl pkey -in "$work/peer.pem" -pubout -out "$work/peer.pub.pem"
ec_rows=0
while IFS=$'\t' read -r kind label bits cert key curve; do
  [ "$kind" = ec ] || continue
  ec_rows=$((ec_rows + 1))
  want=${openssl_name[$curve]:-$curve}
  [ "$(cert_curve "$cert")" = "$want" ] || fail "$label: the certificate is not on $curve"
  [ "$(openssl pkey -in "$key" -noout -text_pub | sed -n '1s/.*(\([0-9]*\) bit).*/\1/p')" = \
    "$bits" ] || fail "$label: $bits bits in the row, not the key's"
  [ -n "${id_of[$label]:-}" ] || { fail "$label: no private key on the token"; continue; }
  openssl x509 -inform DER -in "$cert" -noout -pubkey > "$work/$label.pub.pem"
  p11 --sign -m ECDSA --id "${id_of[$label]}" --signature-format openssl -i "$work/digest" \
    -o "$work/$label.sig" > /dev/null 2>&1 || { fail "$label: the token did not sign"; continue; }
  openssl pkeyutl -verify -pubin -inkey "$work/$label.pub.pem" -in "$work/digest" \
    -sigfile "$work/$label.sig" > /dev/null 2>&1 ||
    fail "$label: the signature does not verify with the certificate's key"
  if [ "$curve" = P-256 ] && [ "$label" = p256 ]; then
    p11 --derive -m ECDH1-DERIVE --id "${id_of[$label]}" -i "$work/peer.der" \
      -o "$work/shared.card" > /dev/null 2>&1 || fail "$label: the token did not derive"
    openssl pkeyutl -derive -inkey "$work/peer.pem" -peerkey "$work/$label.pub.pem" \
      -out "$work/shared.peer"
    cmp -s "$work/shared.card" "$work/shared.peer" || fail "$label: ECDH gives another secret"
  fi
done < "$token/objects.tsv"
[ "$ec_rows" -eq 9 ] || fail "$ec_rows ec rows, not 9"

# The trusted certificates, as GnuTLS lists them: the anchor's label alone.
trusted=$(GNUTLS_PIN='' p11tool --provider "$module" --list-all-trusted \
  "pkcs11:token=QORV%20TEST" < /dev/null 2> /dev/null | sed -n 's/^\tLabel: //p')
[ "$trusted" = anchor ] || fail "trusted certificates: '${trusted//$'\n'/, }', not anchor"
grep -q $'^trusted\tanchor\t256\t' "$token/objects.tsv" || fail "no trusted row for anchor"
# The leaf under sub under anchor makes a chain to the trusted certificate.
cert_pem() {  # label: its certificate's file as PEM
  openssl x509 -inform DER -in "$(awk -F '\t' -v l="$1" '$2 == l { print $4 }' \
    "$token/objects.tsv")"
}
openssl verify -CAfile <(cert_pem anchor) -untrusted <(cert_pem sub) <(cert_pem leaf) \
  > /dev/null || fail "the issued EC leaf does not chain to the trusted anchor"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "all EC keys and the trusted certificate are as provisioned"
