#!/usr/bin/env bash
# Runs the end-to-end tests inside a private network namespace, so ports 80 and 443 are free
# and no real service on this machine is touched.
# Usage: tests/e2e/run.sh [pytest arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

binary="${RP_BINARY:-$repo/build/reverse_proxy}"
case "$binary" in
  /*) ;;
  *) binary="$PWD/$binary" ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --net)
else
  ns=(unshare --map-root-user --net)
  # Inside the namespace this user is root, so the shared pytest-of-root folder would not be
  # ours; keep temporary files in a folder of our own.
  TMPDIR="$(mktemp -d)"
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi

cd "$repo"
# The tests compare their namespace with this one to be sure they left it.
RP_E2E_OUTER_NETNS="$(readlink /proc/self/ns/net)"
export RP_BINARY="$binary" RP_E2E_NETNS=1 RP_E2E_OUTER_NETNS PYTHONDONTWRITEBYTECODE=1
status=0
"${ns[@]}" /bin/sh -c '
  ip link set lo up || exit 3
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  targets=tests/e2e
  for arg in "$@"; do
    case "$arg" in tests/*) targets= ;; esac
  done
  exec /usr/bin/python3 -m pytest -p no:cacheprovider $targets "$@"
' run.sh "$@" || status=$?
exit "$status"
