#!/usr/bin/env bash
# Unpacks Debian packages of another architecture into one folder without installing them:
# for libraries that cannot be installed beside the host's (SoftHSM2's module, libc++ for
# arm64) or that are wanted only inside a build (an arm64 JVM). Each package is downloaded
# once, into FOLDER/debs, and unpacked once, however many scripts ask for it at a time.
#
#   unpack-debs.sh FOLDER PACKAGE:ARCH...
set -euo pipefail
source "$(dirname "$0")/lib.sh"
folder=$1
shift
mkdir -p "$folder/debs"
folder=$(cd "$folder" && pwd)
# Stages that run side by side share the folder: one unpacks while the others wait.
exec 8> "$folder/debs/.lock"
flock 8

download() {  # package:arch
  (cd "$folder/debs" &&
    { apt_locked apt-get download "$1" > download.log 2>&1 ||
      { apt_locked apt-get update -qq && apt_locked apt-get download "$1" > download.log 2>&1; } ||
      { cat download.log >&2; exit 1; }; })
}

for spec in "$@"; do
  package=${spec%%:*} arch=${spec##*:}
  marker="$folder/debs/.unpacked-$package-$arch"
  [ -e "$marker" ] && continue
  ls "$folder/debs/${package}"_*_"$arch.deb" > /dev/null 2>&1 || download "$spec"
  deb=$(ls -t "$folder/debs/${package}"_*_"$arch.deb" | head -n 1)
  dpkg-deb -x "$deb" "$folder"
  # Links into /etc (a JVM's configuration) point into the unpacked tree instead.
  find "$folder" -path "$folder/debs" -prune -o -type l -lname '/etc/*' -print |
    while read -r link; do
      ln -sfn "$folder$(readlink "$link")" "$link"
    done
  touch "$marker"
done
