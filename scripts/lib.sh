# Sourced by the scripts of the checkout (scripts/, fuzz/, tests/android/shrink/) for what they
# share:
#   root        the checkout, the folder above scripts/
#   jobs        parallel jobs: QORV_JOBS, or one a processor
#   quietly     runs a command with its output in a log, shown only when the command fails
#   configure   cmake's configure step, quiet unless it fails
# shellcheck shell=bash

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${QORV_JOBS:-$(nproc)}

# The stages of scripts/test.sh compile many of the same sources with the same flags in build
# folders of their own: ccache compiles each once and hands the result to the others. The
# cache is the checkout's (build/ccache), so a fresh clone starts empty; without ccache the
# compilers run as they are.
if command -v ccache > /dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
  export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
  # Objects of different build folders match: the folder a compiler runs in is left out of
  # the key (debug information then names the folder of the first compile).
  export CCACHE_NOHASHDIR=1
fi

quietly() {  # log command...
  local log=$1
  shift
  "$@" > "$log" 2>&1 || { cat "$log"; return 1; }
}

# apt and dpkg hold the system's package lock: stages that run side by side install and
# download packages in turn. The lock is not handed to what the command starts.
apt_locked() {  # command...
  mkdir -p "$root/build"
  flock -o "$root/build/.apt.lock" "$@"
}

# A RelWithDebInfo build folder; its log is FOLDER.configure.log, beside the folder.
configure() {  # source, build folder, cmake arguments...
  local source=$1 folder=$2
  shift 2
  mkdir -p "$(dirname "$folder")"
  quietly "$folder.configure.log" cmake -S "$source" -B "$folder" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}
