#!/usr/bin/env bash
# Builds and runs every test: first under the address+undefined sanitizers, then as a release build,
# then every fuzz target for a few seconds (clang's libFuzzer).
# Usage: scripts/test.sh [--asan-only|--release-only|--fuzz-only]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/format.sh --check

jobs=$(nproc)
run_preset() {
  local preset=$1
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
}

case "${1:-}" in
  --asan-only) run_preset asan ;;
  --release-only) run_preset release ;;
  --fuzz-only) bash scripts/fuzz.sh "${KR_FUZZ_SECONDS:-5}" -j "$jobs" ;;
  *)
    run_preset asan
    run_preset release
    bash scripts/fuzz.sh "${KR_FUZZ_SECONDS:-5}" -j "$jobs"
    ;;
esac
