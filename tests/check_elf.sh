#!/usr/bin/env bash
# Checks a built libqorv-jni.so against the rules that Android's loader and the library's
# design set, from readelf and nm output, and fails on any breach:
#   1. every PT_LOAD segment is aligned to 16 KB (pages of 4 KB and of 16 KB alike);
#   2. no text relocations;
#   3. a GNU_STACK header without the execute flag;
#   4. DT_SONAME is the given name;
#   5. DT_NEEDED is exactly the designed set;
#   6. no strong undefined symbol that none of the needed libraries defines;
#   7. the dynamic exports are exactly the list (tests/check_exports.sh);
#   8. (device) no C++ runtime symbol left undefined: the C++ library is linked in;
#   9. (device) no DT_RUNPATH or DT_RPATH.
#
#   check_elf.sh --profile device|linux [--libc bionic|glibc] [--search "DIR..."] LIBRARY
#   check_elf.sh --soname NAME --needed "NAME..." [--may-need "PATTERN..."]
#                --exports FILE [--static-cxx] [--no-runpath] [--search "DIR..."] LIBRARY
#
# --search names the folders where the needed libraries are found for rule 6. READELF and NM
# choose the tools (binutils' readelf and nm read an ELF of any machine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
readelf=${READELF:-readelf}
nm=${NM:-nm}

soname="" exports="" libc="bionic" static_cxx=0 no_runpath=0
needed=() may_need=() search=()

# The device build: the library as it ships in an app.
profile_device() {
  soname=libqorv-jni.so
  exports=$here/exported_symbols.txt
  # liblog.so: the platform's log; every log line goes through __android_log_print.
  # libqorv_pkcs11_mx.so: the maker's module; every card operation calls its QRV_C_*.
  # libqorv_platform_mx.so, libqorv_pcsclite_client_mx.so: linked beside the module and
  #   kept on purpose although nothing of theirs is called, so that the loader loads them in
  #   this library's group (CMakeLists.txt, device branch).
  needed+=(liblog.so libqorv_pkcs11_mx.so libqorv_platform_mx.so libqorv_pcsclite_client_mx.so)
  # No C++ library: libc++ is linked in statically (the NDK's c++_static) and hidden by
  # --exclude-libs, the NDK's advice for an app with one native library; so no copy of it
  # ships beside the library, and no other library's C++ runtime is bound to.
  static_cxx=1
  # A build machine's folders mean nothing on a phone.
  no_runpath=1
}

# The glibc builds of the suite (GCC and libstdc++, or clang and libc++, for the host or
# arm64). Where a device rule cannot hold there, the reason is one line:
linux_reasons=(
  "DT_NEEDED (5) differs: the host build has stand-ins of the log and the module only, not of the maker's two other libraries; a shared libcrypto; glibc's names"
  "the C++ library (8) is shared: the tests built beside the library share its C++ runtime"
  "DT_RUNPATH (9) is \$ORIGIN: the suite's library finds its stand-ins beside it"
)
profile_linux() {
  soname=libqorv-jni.so
  exports=$here/exported_symbols.txt
  needed+=(liblog.so libqorv_pkcs11_mx.so)
  # The C++ library: libstdc++ with libgcc_s (GCC), or libc++ with its ABI library and
  # unwinder (clang).
  may_need+=(libstdc++.so.6 libgcc_s.so.1 libc++.so.1 libc++abi.so.1 libunwind.so.1)
  # OpenSSL's libcrypto: shared on Linux, linked in statically on the device.
  may_need+=('libcrypto.so.*')
  libc=glibc
  printf 'glibc build: %s\n' "${linux_reasons[@]}"
}

# The C library, needed in every build; its other parts only where the link keeps them.
add_c_library() {
  case $libc in
    bionic) needed+=(libc.so) may_need+=(libm.so libdl.so) ;;
    # glibc keeps the stack protector's guard in its dynamic loader on arm64.
    glibc) needed+=(libc.so.6) may_need+=(libm.so.6 libdl.so.2 libpthread.so.0 'ld-linux-*.so.*') ;;
    *) echo "--libc is bionic or glibc" >&2; exit 2 ;;
  esac
}

profile=""
custom=0
while [ $# -gt 1 ]; do
  case $1 in
    --profile) profile=$2; shift ;;
    --libc) libc=$2; shift ;;
    --search) read -r -a search <<< "$2"; shift ;;
    --soname) soname=$2 custom=1; shift ;;
    --needed) read -r -a needed <<< "$2"; custom=1; shift ;;
    --may-need) read -r -a may_need <<< "$2"; shift ;;
    --exports) exports=$2; shift ;;
    --static-cxx) static_cxx=1 ;;
    --no-runpath) no_runpath=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
lib=${1:?usage: check_elf.sh [options] LIBRARY}
case $profile in
  device) profile_device; add_c_library ;;
  linux) profile_linux; add_c_library ;;
  "") [ "$custom" -eq 1 ] || { echo "give --profile or the rules' values" >&2; exit 2; } ;;
  *) echo "unknown profile $profile" >&2; exit 2 ;;
esac

breaches=0
breach() {
  echo "BREACH: $*"
  breaches=$((breaches + 1))
}

check_load_alignment() {
  local index=0 align
  while read -r align; do
    [ $((align % 16384)) -eq 0 ] || breach "PT_LOAD segment $index aligned to $align, not 16 KB"
    index=$((index + 1))
  done < <("$readelf" -lW "$lib" | awk '$1 == "LOAD" {print $NF}')
  [ "$index" -gt 0 ] || breach "no PT_LOAD segment"
}

check_no_text_relocations() {
  if grep -Eq '\(TEXTREL\)|\(FLAGS\).*TEXTREL' <<< "$("$readelf" -dW "$lib")"; then
    breach "text relocations (DT_TEXTREL)"
  fi
}

check_stack_not_executable() {
  local headers flags
  headers=$("$readelf" -lW "$lib")
  flags=$(awk '$1 == "GNU_STACK" {for (i = 7; i < NF; i++) printf "%s", $i}' <<< "$headers")
  if ! grep -q GNU_STACK <<< "$headers"; then
    breach "no GNU_STACK header: the loader would make the stack executable"
  elif [[ $flags == *E* ]]; then
    breach "executable stack (GNU_STACK flags $flags)"
  fi
}

dynamic_entries() {  # tag -> the bracketed values of that dynamic tag, one a line
  "$readelf" -dW "$lib" | sed -n "s/.*($1).*\[\(.*\)\]/\1/p"
}

check_soname() {
  local actual
  actual=$(dynamic_entries SONAME)
  [ "$actual" = "$soname" ] || breach "DT_SONAME is '${actual}', not '$soname'"
}

allowed_optional() {  # name -> whether one of the --may-need patterns matches it
  local pattern
  for pattern in "${may_need[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}

check_needed() {
  local actual name
  actual=$(dynamic_entries NEEDED)
  for name in "${needed[@]}"; do
    grep -qxF "$name" <<< "$actual" || breach "DT_NEEDED lacks $name"
  done
  while read -r name; do
    [ -n "$name" ] || continue
    grep -qxF "$name" <<< "$(printf '%s\n' "${needed[@]}")" || allowed_optional "$name" ||
      breach "DT_NEEDED has $name, which is not in the designed set"
  done <<< "$actual"
}

locate() {  # library name -> its file in the search folders
  local dir
  for dir in "${search[@]}"; do
    if [ -e "$dir/$1" ]; then
      echo "$dir/$1"
      return 0
    fi
  done
  return 1
}

symbol_names() {  # nm options... -> names without their version, sorted
  "$nm" "$@" | awk '{print $NF}' | sed 's/@.*//' | sort -u
}

check_undefined_provided() {
  local provided="" name file missing
  while read -r name; do
    [ -n "$name" ] || continue
    if ! file=$(locate "$name"); then
      breach "needed $name not found in the search folders: its symbols cannot be checked"
      continue
    fi
    provided+=$(symbol_names -D --defined-only "$file")$'\n'
  done < <(dynamic_entries NEEDED)
  # Weak references may stay unresolved: the loader leaves them null.
  missing=$(comm -23 <("$nm" -D --undefined-only "$lib" | awk '$1 == "U" {print $2}' |
    sed 's/@.*//' | sort -u) <(sort -u <<< "$provided"))
  while read -r name; do
    [ -z "$name" ] || breach "undefined symbol $name, which no needed library defines"
  done <<< "$missing"
}

# The C library's own hooks for C++ (static destructors, thread-local ones).
c_library_cxa='__cxa_(atexit|finalize|thread_atexit_impl)'
check_cxx_runtime_linked_in() {
  local name
  while read -r name; do
    [ -z "$name" ] || breach "C++ runtime symbol $name left to another library"
  done < <(symbol_names -D --undefined-only "$lib" | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' |
    grep -vxE "$c_library_cxa")
}

check_no_runpath() {
  local path
  for path in $(dynamic_entries RUNPATH) $(dynamic_entries RPATH); do
    breach "library search path $path"
  done
}

check_exports() {
  local report
  report=$(NM=$nm "$here/check_exports.sh" "$lib" "$exports") || breach "$report"
}

check_load_alignment
check_no_text_relocations
check_stack_not_executable
check_soname
check_needed
check_undefined_provided
check_exports
[ "$static_cxx" -eq 0 ] || check_cxx_runtime_linked_in
[ "$no_runpath" -eq 0 ] || check_no_runpath

if [ "$breaches" -gt 0 ]; then
  echo "$lib: $breaches breach(es) of the ELF rules"
  exit 1
fi
echo "$lib: every ELF rule holds (needed: $(dynamic_entries NEEDED | tr '\n' ' '))"
