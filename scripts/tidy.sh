#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over the tracked C and C++ sources, using the compile
# commands of the dev build (configured here if missing). Not part of CI: its findings are read and
# fixed or justified by a person. Usage: scripts/tidy.sh [path-regex]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/dev/compile_commands.json ]; then
  cmake --preset dev >/dev/null
fi
run-clang-tidy -quiet -p build/dev -j "$(nproc)" "${1:-.}" 2>/dev/null
