# Sourced by the scripts of the checkout (scripts/, fuzz/, tests/android/shrink/) for what they
# share:
#   root        the checkout, the folder above scripts/
#   jobs        parallel jobs: QORV_JOBS, or one a processor
#   quietly     runs a command with its output in a log, shown only when the command fails
#   configure   cmake's configure step, quiet unless it fails
#   stack_action_and_dir, running_pid, stop_one
#               for the scripts that run a test stack (a virtual card, a TPM) in a folder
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

# The process of a PID file, if it still runs the program named (so that a reused PID is left
# alone).
running_pid() {  # file program
  local pid
  [ -s "$1" ] || return 1
  pid=$(cat "$1")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -q -- "$2" || return 1
  echo "$pid"
}

stop_one() {  # file program: TERM, then KILL after 5 s
  local pid i
  if pid=$(running_pid "$1" "$2"); then
    kill -TERM "$pid" 2> /dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2> /dev/null || true
  fi
  rm -f "$1"
}

# The usage of the running script: its header comment, from the line after the #! line.
usage() { awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }

# A stack script's first two arguments, ACTION DIR: sets $action and $dir (made, and absolute);
# without both it shows the usage and exits. The caller shifts them off.
stack_action_and_dir() {  # action dir [argument...]
  [ $# -ge 2 ] || { usage >&2; exit 2; }
  action=$1
  mkdir -p "$2"
  dir=$(cd "$2" && pwd)
}
