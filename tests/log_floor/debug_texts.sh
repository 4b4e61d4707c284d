#!/usr/bin/env bash
# Checks that a library built with a log floor above DEBUG holds none of these texts of debug
# lines, and that one built without holds them all (so that the search itself is shown to work).
#
#   debug_texts.sh LIBRARY FLOOR
set -euo pipefail
lib=$1 floor=$2
texts=(
  "inputdata[%d] = %d"                          # the decrypt native, one line per input byte
  "%s: userCertData value: %s and length: %d"   # the certificate's bytes: the user's name
  "Aliases = %s"
  "Plain Data is ..."
  "Engine_cleanup complete"
)
case $floor in
  VERBOSE | DEBUG) want=present ;;
  *) want=absent ;;
esac
status=0
for text in "${texts[@]}"; do
  if grep -qaF -- "$text" "$lib"; then found=present; else found=absent; fi
  if [ "$found" != "$want" ]; then
    echo "$lib (floor $floor): \"$text\" is $found, expected $want"
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "floor $floor: the ${#texts[@]} debug texts are $want"
exit "$status"
