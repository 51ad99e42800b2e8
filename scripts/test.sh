#!/usr/bin/env bash
# Builds and runs every test: first under the address+undefined sanitizers (a build that compiles
# the benchmarks as well), then as a release build of only the cases an optimised build must run
# (the constant-time check under memcheck), with a check that gcc compiles every source of the
# developer and release builds (syntax and warnings only) running beside those tests, then every
# fuzz target for a few seconds (clang's libFuzzer). Ends with how long each phase took.
# Usage: scripts/test.sh [--asan-only|--release-only|--fuzz-only|--gcc-only]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# The compiler cache is keyed on paths relative to the clone, so that a fresh clone in another folder
# of the same machine (as CI makes) finds what earlier runs compiled.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
# The three builds need a few gigabytes; a smaller cache would evict one build while making the next.
if command -v ccache >/dev/null; then
  max=$(ccache -k max_size 2>/dev/null || echo 0)
  if [ "$(echo "$max" | awk '{ v = $1 + 0; if ($1 ~ /M/) v /= 1000; print (v > 0 && v < 8) ? 1 : 0 }')" = 1 ]; then
    export CCACHE_MAXSIZE=8G
  fi
fi

jobs=${KR_TEST_JOBS:-$(nproc)}
fuzz_seconds=${KR_FUZZ_SECONDS:-5}

# Phase timings (printed at the end, also when a phase fails): wall time, and the processor time (user+system) of everything the phase ran, which
# is what decides the wall time on a machine with fewer cores.
timing_dir=$(mktemp -d)
run_start=$EPOCHREALTIME
phases=()
overlaps=()
beside=""
report() {
  local status=$?
  if [ -n "$beside" ]; then
    # Its process also alone, should it not yet have made its group.
    kill -TERM -- "-$beside" 2>/dev/null || kill -TERM "$beside" 2>/dev/null || true
    wait "$beside" 2>/dev/null || true
  fi
  if [ ${#phases[@]} -gt 0 ]; then
    echo "=== timings (wall / processor user+system, seconds)"
    local line
    for line in "${phases[@]}"; do
      printf '  %-16s %8s wall %9s cpu\n' $line
    done
    # The whole run's wall time, not the phases' sum: a phase that runs beside others overlaps them.
    times >"$timing_dir/end"
    printf '  %-16s %8s wall %9s cpu\n' total "$(awk -v a="$run_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')" \
      "$(cpu_seconds "$timing_dir/end")"
    for line in "${overlaps[@]}"; do echo "  ($line)"; done
  fi
  rm -rf "$timing_dir"
  exit $status
}
trap report EXIT

# Prints the user+system seconds of the finished child processes recorded in a `times` output.
cpu_seconds() {
  sed -n 2p "$1" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); s += a[1] * 60 + a[2] } printf "%.1f", s }'
}

phase() {
  local name=$1
  shift
  local start=$EPOCHREALTIME status=0
  times >"$timing_dir/before"
  "$@" || status=$?
  times >"$timing_dir/after"
  local wall cpu
  wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  cpu=$(awk -v a="$(cpu_seconds "$timing_dir/before")" -v b="$(cpu_seconds "$timing_dir/after")" \
    'BEGIN { printf "%.1f", b - a }')
  phases+=("$name $wall $cpu")
  return $status
}

build() {
  local preset=$1
  shift
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs" "$@"
}

run_tests() {
  echo "=== $1: test"
  # A fresh build has no record of how long each test takes, and ctest would start them in the
  # order they are listed, leaving a long one to run alone at the end: it starts from the recorded
  # times of the long ones (scripts/<preset>-test-costs.txt) instead, and keeps its own after that.
  local costs="build/$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -f "$costs" ] && [ -f "scripts/$1-test-costs.txt" ]; then
    mkdir -p "$(dirname "$costs")"
    { grep -v '^#' "scripts/$1-test-costs.txt"; echo ---; } >"$costs"
  fi
  ctest --preset "$1" -j "$jobs"
}

# The release pass builds only the test programs it runs (kr_pass_tests) and what they load, not the
# tree: the benchmarks are compiled in the sanitizer build, and scripts/bench.sh builds them here.
preset_pass() {
  if [ "$1" = release ]; then
    phase "$1-build" build "$1" --target kr_pass_tests
  else
    phase "$1-build" build "$1"
  fi
  phase "$1-test" run_tests "$1"
}

# The developer and release builds are gcc's, and the sanitizer build compiles with clang: every
# source either of them compiles (the release build's benchmarks and optimised-only tests too) is
# compiled here with gcc and that build's flags as far as its syntax and warnings (as errors), so that
# a tree a gcc build cannot compile, or compiles with a warning, is refused. A source both builds
# compile alike is checked once, under the developer build's definitions at the release build's
# optimisation level, so that a warning gcc gives only when optimising (-Wstrict-aliasing) is refused
# too: what NDEBUG alone changes (a variable used only inside assert() is unused in the release
# build) the sanitizer build has already refused, as it compiles every source under NDEBUG with its
# warnings as errors. Each build's precompiled GoogleTest header is made first, as every test program
# would otherwise parse GoogleTest again (the pass makes the developer build's again, once, at the
# release build's level).
gcc_syntax_prepare() {
  echo "=== dev and release (gcc): syntax and warnings of every source"
  local preset
  for preset in dev release; do
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs" --target kr_test_pch >/dev/null ||
      return 1
  done
}

gcc_syntax() {
  gcc_syntax_prepare && python3 scripts/gcc-syntax.py build/dev build/release -j "$jobs"
}

# The sanitizer tests leave some of the processor idle while their programs wait on one another, and
# gcc's pass needs nothing they make: it runs beside them (and the release pass) at the lowest
# priority, so that it takes only what they leave, in a process group of its own that an early end
# stops. Not a session of its own: Linux schedules each session as a group, against which the nice
# value of what is in it counts for nothing, so the pass would take half of the processor from the
# tests. Its shell stays (asleep) once the pass has ended, until the wait below ends it: a child's
# processor time is counted when it is reaped, and it would otherwise land in the phase that happened
# to run.
gcc_syntax_beside() {
  phase gcc-prepare gcc_syntax_prepare
  beside_start=$EPOCHREALTIME
  python3 -c 'import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])' nice -n 19 bash -c \
    'python3 scripts/gcc-syntax.py "$@" >"$0.log" 2>&1; echo $? >"$0.status"; exec sleep infinity' \
    "$timing_dir/gcc" build/dev build/release -j "$jobs" &
  beside=$!
}

gcc_syntax_wait() {
  local start=$EPOCHREALTIME status
  times >"$timing_dir/before"
  while [ ! -s "$timing_dir/gcc.status" ] && kill -0 "$beside" 2>/dev/null; do sleep 1; done
  kill -TERM -- "-$beside" 2>/dev/null || true
  wait "$beside" 2>/dev/null || true
  beside=""
  times >"$timing_dir/after"
  status=$(cat "$timing_dir/gcc.status" 2>/dev/null || echo 1)
  echo "=== dev and release (gcc): syntax and warnings of every source (ran beside the tests)"
  cat "$timing_dir/gcc.log"
  local cpu
  cpu=$(awk -v a="$(cpu_seconds "$timing_dir/before")" -v b="$(cpu_seconds "$timing_dir/after")" \
    'BEGIN { printf "%.1f", b - a }')
  phases+=("gcc-syntax-rest $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') $cpu")
  overlaps+=("gcc-syntax took $(awk -v a="$beside_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s wall in all, beside the sanitizer tests and the release pass at the lowest priority; gcc-syntax-rest is the wait after them, with all of its processor time")
  return "$status"
}

fuzz_pass() {
  phase fuzz-build build fuzz --target kr_fuzzers
  phase fuzz-run bash scripts/fuzz.sh "$fuzz_seconds" -j "$jobs" --no-build
}

phase install bash scripts/install-deps.sh
phase format-check bash scripts/format.sh --check

case "${1:-}" in
  --asan-only) preset_pass asan ;;
  --release-only) preset_pass release ;;
  --fuzz-only) fuzz_pass ;;
  --gcc-only) phase gcc-syntax gcc_syntax ;;
  *)
    phase asan-build build asan
    gcc_syntax_beside
    phase asan-test run_tests asan
    preset_pass release
    gcc_syntax_wait
    fuzz_pass
    ;;
esac
