#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, when run as root;
# otherwise prints the apt-get line that would and stops.
#   deps.sh [extra package]...
set -euo pipefail
source "$(dirname "$0")/lib.sh"

packages=(cmake make g++ clang clang-tidy clang-tools libclang-rt-dev pkg-config libssl-dev openssl
          libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless junit5 softhsm2 opensc
          libcacard-dev libbcprov-java libbcpkix-java libbctls-java gnutls-bin iproute2
          util-linux ccache swtpm libtpm2-pkcs11-1 tpm2-tools opencryptoki clang-format apksigner
          aapt xmlsec1 "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
# Packages of another architecture (libssl-dev:arm64, ...) need it enabled first.
for package in "${missing[@]}"; do
  arch=${package##*:}
  if [ "$arch" != "$package" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    apt_locked dpkg --add-architecture "$arch"
  fi
done
echo "Installing ${missing[*]}" >&2
apt_locked apt-get update -qq
apt_locked env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" > /dev/null
