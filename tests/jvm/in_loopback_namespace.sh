#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only the loopback interface, up:
# a server there that binds every address (gnutls-serv) is reachable from that namespace alone.
# As root the namespace is made directly; otherwise inside a user namespace, where the machine
# allows those. Exits 77, CTest's skip, with the reason when it gives the test neither.
#
#   in_loopback_namespace.sh COMMAND [ARGUMENT]...
set -euo pipefail
if ! command -v ip > /dev/null; then
  echo "skipped: no ip command (iproute2) to bring up the namespace's loopback"
  exit 77
fi
if unshare --net -- true 2> /dev/null; then
  namespace=(unshare --net)
elif unshare --map-root-user --net -- true 2> /dev/null; then
  namespace=(unshare --map-root-user --net)
else
  echo "skipped: no network namespace can be made here (not root, and no user namespaces)"
  exit 77
fi
# shellcheck disable=SC2016  # expanded by the inner shell, in the namespace
exec "${namespace[@]}" -- bash -c 'ip link set lo up && exec "$@"' in_loopback_namespace "$@"
