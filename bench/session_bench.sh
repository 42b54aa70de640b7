#!/usr/bin/env bash
# Whole notary sessions on loopback with a secret header of about 2 KB, repeated 20 times:
# prints the median wall time and qv-sidecar's CPU time per session (HTTP/1.1, then HTTP/2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/demo --runs "${1:-20}" --secret-bytes 2000 | grep "^sessions:"
scripts/demo --runs "${1:-20}" --secret-bytes 2000 --h2 | grep "^sessions:"
