#!/usr/bin/env bash
# Runs a command with the TPM token of scripts/tpm-token.sh (started fresh in DIR, stopped
# after), or exits 77 (skipped) where a package the token needs is missing.
#
#   on_tpm_token.sh DIR COMMAND...
set -euo pipefail

for program in swtpm tpm2_dictionarylockout p11tool certtool; do
  command -v "$program" > /dev/null || { echo "skipped: no $program"; exit 77; }
done
compgen -G '/usr/lib/*/pkcs11/libtpm2_pkcs11.so' > /dev/null ||
  { echo "skipped: no libtpm2_pkcs11.so (libtpm2-pkcs11-1)"; exit 77; }
rm -rf "$1"
exec "$(dirname "$0")/../../scripts/tpm-token.sh" run "$@"
