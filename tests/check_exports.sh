#!/usr/bin/env bash
# Compares the dynamic symbols that a library defines with the list it must export.
set -euo pipefail
lib=$1 expected=$2
nm=${NM:-nm}
# AddressSanitizer adds one ODR indicator per exported global; it is not ours to list. Nor
# are the linker's marks of the data's end, which it exports where a library linked against
# exports its own (Debian's shared libc++ does).
actual=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^__odr_asan\.' |
  grep -vxE '_edata|_end|__bss_start' | sort -u)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols of $lib differ from $expected (< exported, > expected):"
  diff <(echo "$actual") <(echo "$want") || true
  exit 1
fi
echo "exports match: $(echo "$actual" | wc -l) symbols"
