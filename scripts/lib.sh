# Sourced by the scripts of the checkout (scripts/, fuzz/, tests/android/shrink/) for what they
# share:
#   root        the checkout, the folder above scripts/
#   jobs        parallel jobs: QORV_JOBS, or one a processor
#   quietly     runs a command with its output in a log, shown only when the command fails
#   configure   cmake's configure step, quiet unless it fails
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QORV_JOBS:-$(nproc)}

quietly() {  # log command...
  local log=$1
  shift
  "$@" > "$log" 2>&1 || { cat "$log"; return 1; }
}

# A RelWithDebInfo build folder; its log is FOLDER.configure.log, beside the folder.
configure() {  # source, build folder, cmake arguments...
  local source=$1 folder=$2
  shift 2
  mkdir -p "$(dirname "$folder")"
  quietly "$folder.configure.log" cmake -S "$source" -B "$folder" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}
