#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, address and undefined sanitizers) and runs every fuzz
# target for the given number of seconds, from its checked-in seeds plus the corpus that earlier
# runs grew under build/fuzz/corpus/<name>. Crashing inputs land in build/fuzz/artifacts/<name>/.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [-j parallel runs] [--no-build] [targets...]
# (--no-build runs what an earlier build of the preset made, as scripts/test.sh does after timing it.)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
parallel=1
build=1
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) parallel=$2; shift 2 ;;
    -j*) parallel=${1#-j}; shift ;;
    --no-build) build=0; shift ;;
    [0-9]*) seconds=$1; shift ;;
    *) only+=("$1"); shift ;;
  esac
done

if [ $build = 1 ]; then
  echo "=== fuzz: configure and build"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${KR_BUILD_JOBS:-$(nproc)}" --target kr_fuzzers
fi

out=build/fuzz
mapfile -t targets < <(grep -v '^$' "$out/fuzz/targets.txt" || true)
if [ ${#only[@]} -gt 0 ]; then targets=("${only[@]}"); fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi

run_one() {
  local name=$1
  local exe="$out/fuzz/$name"
  local corpus="$out/corpus/$name" artifacts="$out/artifacts/$name/" log="$out/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  rm -f "$out/logs/$name.status"
  local seeds=()
  if [ -f "$out/fuzz/$name.seeds" ]; then mapfile -t seeds < <(grep -v '^$' "$out/fuzz/$name.seeds" || true); fi
  # New inputs go to the first folder (the build tree's corpus); the seed folders are only read.
  if "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo ok >"$out/logs/$name.status"
    echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo failed >"$out/logs/$name.status"
    echo "fuzz: $name FAILED (log: $log)"
    tail -n 40 "$log"
    return 1
  fi
}

echo "=== fuzz: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
for name in "${targets[@]}"; do
  run_one "$name" &
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
wait || true
failed=0
for name in "${targets[@]}"; do
  if [ "$(cat "$out/logs/$name.status" 2>/dev/null)" != ok ]; then failed=$((failed + 1)); fi
done
if [ $failed -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets failed"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ok"
