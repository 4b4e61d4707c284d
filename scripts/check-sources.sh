#!/usr/bin/env bash
# Checks of the C and C++ sources that no compiler makes; the tidy stage of scripts/test.sh runs
# them before clang-tidy. Fails, naming each file and line, on
#   - an include in the library's layers (base/, engine/, card/, jni/) that climbs out of its
#     folder ("../", or ".." anywhere in its path) or names an absolute path: such an include
#     reaches headers past the include roots that keep the layers apart (CMakeLists.txt);
#   - a C or C++ file of the checkout that clang-format, with the checkout's .clang-format,
#     would change (every such file outside build folders and hidden folders: the library,
#     host/, pkcs11/, token_double/, tests/, bench/ and fuzz/).
#
#   check-sources.sh [FOLDER]   checks the tree at FOLDER (default: the checkout)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "${1:-$root}"

layers=(base engine card jni)

# The paths are relative to the tree checked, so no character of the path to it can
# change which files are checked.
sources() {  # prints each C and C++ file, NUL-terminated
  find . \( -path './build*' -o -path '*/.*' \) -prune -o -type f \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 |
    sort -z
}

failed=0

climbing='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](/|([^">]*/)?\.\.([/">]))'
status=0
grep -rnE "$climbing" "${layers[@]}" || status=$?
if [ "$status" -eq 0 ]; then
  echo "check-sources: the includes above leave their folder; a layer includes its own" \
    "headers by their bare names and the layer below's chief header by its path" \
    "(card/card_ops.h)" >&2
  failed=1
elif [ "$status" -ne 1 ]; then
  echo "check-sources: could not read the layers' folders ${layers[*]}" >&2
  failed=1
fi

command -v clang-format > /dev/null || { echo "check-sources: no clang-format" >&2; exit 1; }
unformatted=()
while IFS= read -r -d '' file; do
  clang-format --dry-run -Werror "$file" 2> /dev/null || unformatted+=("${file#./}")
done < <(sources)
if [ ${#unformatted[@]} -gt 0 ]; then
  for file in "${unformatted[@]}"; do  # the first places in each file
    clang-format --dry-run "$file" 2>&1 | head -n 9 || true
  done
  echo "check-sources: clang-format would change ${unformatted[*]};" \
    "run clang-format -i on them" >&2
  failed=1
fi

[ "$failed" -eq 0 ] || exit 1
echo "check-sources: the layers' includes stay in their folders; clang-format would change" \
  "none of $(sources | tr -cd '\0' | wc -c) files"
