#!/usr/bin/env bash
# The source checks' own test (scripts/check-sources.sh): a clean tree passes, its look-alikes
# of a breach included, and each breach added to it alone fails the check with its file named.
#
#   check_sources_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../scripts/check-sources.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

put() {  # tree, path, text: writes the file, its folders made
  mkdir -p "$(dirname "$1/$2")"
  printf '%s\n' "$3" > "$1/$2"
}

# What the checks must let through: includes within a layer and of the layer below, system
# headers, an include of another folder outside the layers, a climbing include in a comment
# and a name that only starts with dots; an unformatted file where no file is checked.
clean_tree() {  # tree
  cp "$here/../.clang-format" "$1/.clang-format"
  put "$1" base/arrays.h '#include <cstddef>'
  put "$1" engine/engine.cpp $'#include "base/arrays.h"\n#include "engine_steps.h"'
  put "$1" card/card_ops.h $'// Not #include "../engine/engine.h" but:\n#include "engine/engine.h"'
  put "$1" jni/load.cpp '#include "..hidden.h"'
  put "$1" tests/unit/test.cpp '#include "../../card/card_ops.h"'
  put "$1" build/plain/generated.cpp 'int  generated( ) {return 0;}'
  put "$1" .hidden/kept.cpp 'int  kept( ) {return 0;}'
}

failures=0
expect() {  # pass|fail, what the output says ("" for pass), path, text (the breach; "" for none)
  local want=$1 says=$2 path=$3 text=$4 tree output status=0
  tree=$(mktemp -d "$work/tree.XXXX")
  clean_tree "$tree"
  [ -z "$path" ] || put "$tree" "$path" "$text"
  output=$("$check" "$tree" 2>&1) || status=$?
  if [ "$want" = pass ] && [ "$status" -eq 0 ]; then
    return 0
  elif [ "$want" = fail ] && [ "$status" -eq 1 ] && grep -qF "$says" <<< "$output"; then
    return 0
  fi
  echo "FAILED: expected $want for ${path:-the clean tree}${says:+, saying: $says}; got:"
  echo "$output"
  failures=$((failures + 1))
}

# Each breach of the include check is formatted as clang-format has it, so that only the
# include check can catch it; it names the file and the line.
climbs() {  # path, include
  expect fail "$1:1:$2" "$1" "$2"
}
climbs jni/climbs.cpp '#include "../engine/engine.h"'
climbs card/inner.h '#include "card/../../engine/engine.h"'
climbs base/angled.h '#include <../engine/engine.h>'
climbs engine/absolute.cpp '#include "/usr/include/stdio.h"'
climbs base/absolute.h '#include </usr/include/stdio.h>'

unformatted() {  # path, text
  expect fail "clang-format would change $1" "$1" "$2"
}
unformatted bench/spaced.cpp 'int  main( ) {return 0;}'
unformatted tests/unit/unsorted.cpp $'#include <string>\n#include <cstring>'
unformatted jni/unformatted.h 'int  f( );'
unformatted base/spaced_include.h '  #  include "arrays.h"'

expect pass "" "" ""

[ "$failures" -eq 0 ] || exit 1
echo "the source checks pass the clean tree and fail each breach"
