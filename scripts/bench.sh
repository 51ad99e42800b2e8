#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program, printing one table per program.
# Usage: scripts/bench.sh [benchmark-filter-regex]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kr_benchmarks
filter=${1:-.}
found=0
for exe in build/release/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  echo "=== $(basename "$exe")"
  "$exe" --benchmark_filter="$filter" --benchmark_format=console
done
[ $found -eq 1 ] || echo "no benchmark programs built"
