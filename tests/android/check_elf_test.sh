#!/usr/bin/env bash
# The ELF checker's own test: the fixture library passes, and each deliberate breach fails
# it with the rule that it breaks named.
#
#   check_elf_test.sh FIXTURE_DIR SEARCH_DIRS
# FIXTURE_DIR holds libfixture_good.so and one library per breach (tests/android/CMakeLists.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$1 search=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fixture's design: the C library only, one export.
rules=(--soname libfixture.so --needed libc.so.6 --may-need 'ld-linux-*.so.*'
       --exports "$here/elf_fixture/exports.txt" --search "$search")

# A copy of the good library whose last PT_LOAD segment says 4 KB: only that one breaks.
one_segment_at_4k() {
  local lib=$work/libfixture_4k.so phoff phentsize index offset
  cp "$fixtures/libfixture_good.so" "$lib"
  phoff=$(od -An -t u8 -j 32 -N 8 "$lib" | tr -d ' ')
  phentsize=$(od -An -t u2 -j 54 -N 2 "$lib" | tr -d ' ')
  index=$(readelf -lW "$lib" | awk '/^Program Headers/ {on = 1; next} on && NF == 0 {on = 0}
    on && $1 != "Type" && $1 !~ /^\[/ {if ($1 == "LOAD") last = n; n++} END {print last}')
  offset=$((phoff + index * phentsize + 48))  # p_align in an Elf64_Phdr
  printf '\000\020\000\000\000\000\000\000' | dd of="$lib" bs=1 seek="$offset" conv=notrunc \
    status=none
  echo "$lib"
}

failures=0
expect() {  # pass|fail, message pattern ("" for pass), library, extra checker options...
  local want=$1 pattern=$2 lib=$3 output status=0
  shift 3
  output=$("$here/../check_elf.sh" "${rules[@]}" "$@" "$lib" 2>&1) || status=$?
  if [ "$want" = pass ] && [ "$status" -eq 0 ]; then
    return 0
  elif [ "$want" = fail ] && [ "$status" -eq 1 ] && grep -qE "$pattern" <<< "$output" &&
       [ "$(grep -c '^BREACH' <<< "$output")" -eq 1 ]; then
    return 0
  fi
  echo "FAILED: expected $want${pattern:+ with /$pattern/} for $(basename "$lib") $*; got:"
  echo "$output"
  failures=$((failures + 1))
}

good=$fixtures/libfixture_good.so
expect pass "" "$good"
expect fail 'PT_LOAD segment [0-9]+ aligned to 0x1000,' "$(one_segment_at_4k)"
expect fail 'fixture_extra_export' "$fixtures/libfixture_extra_export.so"
expect fail 'executable stack' "$fixtures/libfixture_execstack.so"
expect fail 'text relocations' "$fixtures/libfixture_textrel.so"
expect fail 'undefined symbol fixture_missing' "$fixtures/libfixture_undefined.so"
expect fail "DT_SONAME is 'libfixture.so', not 'libqorv-jni.so'" "$good" --soname libqorv-jni.so
expect fail 'DT_NEEDED lacks liblog.so' "$good" --needed "libc.so.6 liblog.so"
expect fail 'DT_NEEDED has libc.so.6, which is not in the designed set' "$good" --needed ""
expect fail 'library search path' "$fixtures/libfixture_runpath.so" --no-runpath

[ "$failures" -eq 0 ] || exit 1
echo "the checker passes the fixture and fails each breach"
