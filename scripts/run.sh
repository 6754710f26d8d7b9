#!/usr/bin/env bash
# Sets everything up, builds and runs tidewire on its built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release tidewire
exec build/release/apps/tidewire/tidewire "$@"
