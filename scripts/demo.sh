#!/usr/bin/env bash
# Installs what is missing, builds the native release and shows the korvo tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
korvo=build/release/src/cli/korvo
echo "\$ korvo --version"; "$korvo" --version
echo "\$ korvo --help"; "$korvo" --help
