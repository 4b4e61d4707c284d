#!/usr/bin/env bash
# The TPM token of scripts/tpm-token.sh, through tpm2-pkcs11's module: pkcs11-tool lists the
# P-256 certificate and public key, the private key is there after a login, the key signs
# (ECDSA, in the TPM) what the certificate's public key verifies, wrong PINs are refused
# without locking the key out, and stop leaves no swtpm running.
#
#   tpm_token_test.sh TPM_TOKEN_SCRIPT WORK_DIR
# Exits 77 (skipped) when a package it needs is missing.
set -euo pipefail

script=$1 work=$2
for program in swtpm tpm2_dictionarylockout p11tool certtool pkcs11-tool openssl; do
  command -v "$program" > /dev/null || { echo "skipped: no $program"; exit 77; }
done
compgen -G '/usr/lib/*/pkcs11/libtpm2_pkcs11.so' > /dev/null ||
  { echo "skipped: no libtpm2_pkcs11.so (libtpm2-pkcs11-1)"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
token=$work/token
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Every step has 30 s at most, so that a TPM that stops answering fails the test.
bounded() { timeout 30 "$@"; }

trap '"$script" stop "$token"' EXIT
bounded "$script" start "$token"
# shellcheck disable=SC1091
. "$token/tpm.env"
swtpm=$(cat "$token/swtpm.pid")
module=$QORV_TPM_PKCS11_MODULE
pin=$(cat "$token/user-pin")

[ "$(stat -c %a "$token/user-pin")" = 600 ] || fail "the user PIN's file is readable by others"
[[ $pin =~ ^[0-9]{8}$ ]] || fail "the user PIN is not eight digits"

# Without a login: the certificate and the public key, on P-256 (its DER OID in EC_PARAMS).
listing=$(bounded pkcs11-tool --module "$module" --list-objects 2>&1) ||
  fail "pkcs11-tool --list-objects failed: $listing"
grep -q '^Certificate Object; type = X.509 cert' <<< "$listing" || fail "no certificate listed"
grep -q '^Public Key Object; EC' <<< "$listing" || fail "no EC public key listed"
grep -q 'EC_PARAMS: *06082a8648ce3d030107$' <<< "$listing" || fail "the key is not on P-256"
[ "$(grep -c 'label: *tpm-p256$' <<< "$listing")" -eq 2 ] ||
  fail "the certificate and public key are not both labelled tpm-p256"
[ "$(cat "$token/objects.tsv")" = $'ec\ttpm-p256\t256\t'"$token/objects/cert.der"$'\t\tP-256' ] ||
  fail "objects.tsv: '$(cat "$token/objects.tsv")'"
cert=$token/objects/cert.der

# After a login, the private key; the PIN reaches p11tool in its environment.
privkeys=$(GNUTLS_PIN=$pin bounded p11tool --provider "$module" --login --list-privkeys \
  "pkcs11:token=QORV%20TPM" < /dev/null 2>&1) || fail "p11tool could not log in: $privkeys"
grep -q 'Type: Private key (EC/ECDSA-SECP256R1)' <<< "$privkeys" || fail "no P-256 private key"

# An ECDSA signature by the TPM's key: GnuTLS's certtool has it sign a certificate for a key of
# OpenSSL's, and OpenSSL verifies that signature with the token's certificate.
ca_key="pkcs11:token=QORV%20TPM;object=tpm-p256;type=private"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/leaf.key"
printf 'cn = "signed in the TPM"\nserial = 7\nexpiration_days = 2\n' > "$work/leaf.template"
openssl x509 -inform DER -in "$cert" -out "$work/tpm-cert.pem"
GNUTLS_PIN=$pin bounded certtool --provider "$module" --generate-certificate \
  --load-privkey "$work/leaf.key" --load-ca-privkey "$ca_key" \
  --load-ca-certificate "$work/tpm-cert.pem" --template "$work/leaf.template" \
  --outfile "$work/leaf.pem" < /dev/null > "$work/certtool.log" 2>&1 ||
  fail "the TPM's key did not sign: $(tail -n 3 "$work/certtool.log")"
openssl x509 -in "$work/leaf.pem" -noout -text 2> /dev/null |
  grep -q 'Signature Algorithm: ecdsa-with-SHA256' || fail "the leaf is not signed with ECDSA"
# The leaf's signed part and its signature, cut from its DER by the outer fields' offsets (the
# token's certificate is no CA, so OpenSSL's chain check would refuse it as an issuer).
openssl x509 -in "$work/leaf.pem" -outform DER -out "$work/leaf.der"
fields=$(openssl asn1parse -inform DER -in "$work/leaf.der" |
  sed -n 's/^ *\([0-9]*\):d=1 *hl= *\([0-9]*\) l= *\([0-9]*\) .*/\1 \2 \3/p')
read -r tbs_at tbs_header tbs_length <<< "$(sed -n 1p <<< "$fields")"
read -r sig_at sig_header sig_length <<< "$(sed -n 3p <<< "$fields")"
cut_der() { tail -c "+$(($1 + 1))" "$work/leaf.der" | head -c "$2"; }
cut_der "$tbs_at" $((tbs_header + tbs_length)) > "$work/leaf.tbs"
cut_der $((sig_at + sig_header + 1)) $((sig_length - 1)) > "$work/leaf.sig"  # unused bits: 0
openssl x509 -in "$work/tpm-cert.pem" -noout -pubkey > "$work/tpm-pub.pem"
openssl dgst -sha256 -verify "$work/tpm-pub.pem" -signature "$work/leaf.sig" "$work/leaf.tbs" \
  > /dev/null 2>&1 || fail "the TPM's signature does not verify with its certificate's public key"

# Wrong PINs are refused, and more of them than the TPM's default lockout allows leave the
# right PIN working.
# The wrong PIN differs from the right one in its first digit, whatever that digit is.
wrong=$(( (${pin:0:1} + 1) % 10 ))${pin:1}
for try in 1 2 3 4 5; do
  if GNUTLS_PIN=$wrong bounded p11tool --provider "$module" --login --list-privkeys \
    "pkcs11:token=QORV%20TPM" < /dev/null > /dev/null 2>&1; then
    fail "wrong PIN $try was taken"
  fi
done
GNUTLS_PIN=$pin bounded p11tool --provider "$module" --login --list-privkeys \
  "pkcs11:token=QORV%20TPM" < /dev/null > /dev/null 2>&1 ||
  fail "the right PIN is refused after five wrong ones"

bounded "$script" stop "$token"
trap - EXIT
! kill -0 "$swtpm" 2> /dev/null || fail "swtpm ($swtpm) still runs after stop"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "the TPM token lists, signs with ECDSA and stops as it should"
