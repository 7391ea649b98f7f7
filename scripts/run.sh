#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the current directory with the
# given options (cert.pem and key.pem are written there).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "$here/build/reverse_proxy" "$@"
