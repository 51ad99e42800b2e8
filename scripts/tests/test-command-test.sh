#!/usr/bin/env bash
# The test command's gcc pass, which runs beside the sanitizer tests: its processor time is told in
# its own row, its refusal fails the run with its output shown, and a run that ends early (a test
# failing, an interrupt) leaves nothing of it running. The command runs in a copy of its folder
# whose builds, tests and gcc pass are stand-ins that only take time. Then the gcc pass itself, on
# two small build folders: a warning only optimisation gives is refused.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
finish() {
  local mark
  # What a failing row left: the gcc pass's whole group (its shell too), while the pass still runs.
  for mark in "$tmp"/marks/*/gcc.*; do
    [ -e "$mark" ] && grep -q gcc-syntax "/proc/${mark##*.}/cmdline" 2>/dev/null && kill -KILL -- "-$(cat "$mark")" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap finish EXIT

mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$here/scripts/test.sh" "$tmp/tree/scripts/"
for script in install-deps.sh format.sh fuzz.sh; do echo 'exit 0' >"$tmp/tree/scripts/$script"; done
# The gcc pass burns GCC_SECONDS of processor time and exits GCC_STATUS; each run leaves a mark
# while it burns, so that what is left of it can be found by its folder's path.
cat >"$tmp/tree/scripts/gcc-syntax.py" <<'EOF'
import os, sys, time
with open(os.environ["MARKS"] + "/gcc." + str(os.getpid()), "w") as mark:
    mark.write(str(os.getpgrp()))
with open(os.environ["MARKS"] + "/where", "w") as where:
    where.write("%d %d" % (os.getsid(0), os.nice(0)))
end = time.process_time() + float(os.environ.get("GCC_SECONDS", "1"))
while time.process_time() < end:
    pass
print("gcc pass: refused" if os.environ.get("GCC_STATUS", "0") != "0" else "gcc pass: compiles")
sys.exit(int(os.environ.get("GCC_STATUS", "0")))
EOF
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/cmake"
# With CTEST_AFTER_GCC the tests end only once the gcc pass has begun (at the lowest priority on a
# busy machine, that may take a while).
cat >"$tmp/bin/ctest" <<'EOF'
#!/bin/sh
if [ -n "${CTEST_AFTER_GCC:-}" ]; then
  i=0
  while [ $i -lt 1200 ] && ! ls "$MARKS"/gcc.* >/dev/null 2>&1; do
    sleep 0.1
    i=$((i + 1))
  done
fi
sleep "${CTEST_SECONDS:-1}"
exit "${CTEST_STATUS:-0}"
EOF
chmod +x "$tmp/bin/cmake" "$tmp/bin/ctest"
export PATH="$tmp/bin:$PATH" KR_TEST_JOBS=1
# Each run's gcc pass leaves its marks in a folder of its own.
marks() {
  export MARKS="$tmp/marks/$1"
  mkdir -p "$MARKS"
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Whether a gcc pass (by its mark) still runs, a few seconds given for a kill to land.
gcc_left() {
  local mark pid i
  for i in $(seq 50); do
    local running=0
    for mark in "$MARKS"/gcc.*; do
      [ -e "$mark" ] || continue
      pid=${mark##*.}
      if kill -0 "$pid" 2>/dev/null && grep -q gcc-syntax "/proc/$pid/cmdline" 2>/dev/null; then running=1; fi
    done
    [ $running = 0 ] && return 1
    sleep 0.1
  done
  return 0
}

row() { # a field of the timings row named $1 in $2 (2: wall, 4: cpu)
  awk -v name="$1" -v field="$3" '$1 == name { print $field }' "$2"
}

# A whole run: green, the gcc pass's time in its own row, not in the phase it ended during (here
# the sanitizer tests).
marks green
GCC_SECONDS=1 CTEST_SECONDS=3 bash "$tmp/tree/scripts/test.sh" >"$tmp/green.log" 2>&1 || fail "a green run failed: $(cat "$tmp/green.log")"
gcc_cpu=$(row gcc-syntax-rest "$tmp/green.log" 4)
test_cpu=$(row asan-test "$tmp/green.log" 4)
awk -v g="${gcc_cpu:-0}" -v t="${test_cpu:-9}" 'BEGIN { exit !(g >= 0.9 && t < 0.5) }' ||
  fail "the gcc pass's processor time is not in its own row: gcc-syntax-rest ${gcc_cpu:-none}, asan-test ${test_cpu:-none}"
grep -q 'gcc pass: compiles' "$tmp/green.log" || fail "the gcc pass's output is not shown"
# At the lowest priority, in the session of the command: Linux schedules a session of its own as a
# group whose nice value counts for nothing against the tests'.
read -r session niceness <"$MARKS/where" || true
[ "${session:-}" = "$(ps -o sid= -p $$ | tr -d ' ')" ] && [ "${niceness:-}" = 19 ] ||
  fail "the gcc pass ran in session ${session:-none} at nice ${niceness:-none}, not in the command's at 19"
! gcc_left || fail "a gcc pass is left after a green run"

# The gcc pass refuses: the run fails with its status, its output shown.
marks refused
status=0
GCC_SECONDS=0 GCC_STATUS=3 bash "$tmp/tree/scripts/test.sh" >"$tmp/refused.log" 2>&1 || status=$?
[ $status = 3 ] || fail "a refusing gcc pass ended the run with $status"
grep -q 'gcc pass: refused' "$tmp/refused.log" || fail "the refusing gcc pass's output is not shown"

# The sanitizer tests fail while the gcc pass is still working: the run ends, and the pass with it.
marks failed
status=0
GCC_SECONDS=120 CTEST_STATUS=8 CTEST_AFTER_GCC=1 bash "$tmp/tree/scripts/test.sh" >"$tmp/failed.log" 2>&1 || status=$?
[ $status = 8 ] || fail "failing tests ended the run with $status"
ls "$MARKS"/gcc.* >/dev/null 2>&1 || fail "the gcc pass never started"
! gcc_left || fail "failing tests left the gcc pass running"

# An interrupt during the sanitizer tests (Ctrl-C reaches the whole foreground group) ends the pass.
# The run is started as a terminal's shell would start it: a group of its own, SIGINT not ignored
# (a shell ignores it in what it starts in the background).
marks interrupted
GCC_SECONDS=120 CTEST_SECONDS=60 python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
log = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(log, 1)
os.dup2(log, 2)
os.execvp("bash", ["bash", sys.argv[1]])' "$tmp/tree/scripts/test.sh" "$tmp/interrupted.log" &
run=$!
for i in $(seq 1200); do
  ls "$MARKS"/gcc.* >/dev/null 2>&1 && break
  sleep 0.1
done
ls "$MARKS"/gcc.* >/dev/null 2>&1 || fail "the gcc pass never started before the interrupt"
sleep 0.5
kill -INT -- "-$run"
status=0
wait "$run" 2>/dev/null || status=$?
[ $status = 130 ] || fail "the interrupted run ended with $status: $(cat "$tmp/interrupted.log")"
! gcc_left || fail "an interrupt left the gcc pass running"

# The gcc pass itself (scripts/gcc-syntax.py) on a developer and a release build of a few sources:
# a source both builds compile (a product source; a test program's, with its precompiled header)
# is checked once, and a warning that gcc gives only when optimising, as the release build does,
# refuses it all the same.
gcc_tree="$tmp/gcc"
mkdir -p "$gcc_tree/src"
printf 'int clean(int x) { return x + 1; }\n' >"$gcc_tree/src/clean.cpp"
printf 'std::string named() { return "test"; }\n' >"$gcc_tree/src/test.cpp"
# A float's bits read through an unsigned: gcc warns of it only with -fstrict-aliasing (-O2 and up).
printf 'float value = 1.0f;\nunsigned bits() { return *reinterpret_cast<unsigned*>(&value); }\n' \
  >"$gcc_tree/src/alias.cpp"
# A build folder as CMake's Ninja generator leaves it: its compile commands, what its default target
# compiles, and its precompiled header made. $1 the folder, $2 its flags, $3 its test programs'
# further flags, then the product sources.
gcc_build() {
  local dir="$gcc_tree/$1" flags=$2 test_flags=$3 source cmd
  shift 3
  mkdir -p "$dir/pch"
  local pch="g++ $flags $test_flags -x c++-header -include $dir/pch/cmake_pch.hxx -o pch/cmake_pch.hxx.gch -c $dir/pch/cmake_pch.hxx.cxx"
  # Made once for the rows.
  if [ ! -e "$dir/pch/cmake_pch.hxx.gch" ]; then
    printf '#include <string>\n' >"$dir/pch/cmake_pch.hxx"
    : >"$dir/pch/cmake_pch.hxx.cxx"
    (cd "$dir" && $pch)
  fi
  local commands=("$pch") objects=""
  for source in "$@"; do
    commands+=("g++ $flags -o obj/$source.o -c $gcc_tree/src/$source.cpp")
    objects+=" obj/$source.o"
  done
  commands+=("g++ $flags $test_flags -Winvalid-pch -include $dir/pch/cmake_pch.hxx -o obj/test.o -c $gcc_tree/src/test.cpp")
  objects+=" obj/test.o"
  {
    printf 'rule cc\n  command = $cmd\n'
    for cmd in "${commands[@]}"; do
      printf 'build %s: cc\n  cmd = %s\n' "$(echo "$cmd" | sed 's/.* -o \([^ ]*\) .*/\1/')" "$cmd"
    done
    printf 'build all: phony%s\ndefault all\n' "$objects"
  } >"$dir/build.ninja"
  for cmd in "${commands[@]}"; do printf '%s\n' "$cmd"; done | python3 -c '
import json, sys
print(json.dumps([{"directory": sys.argv[1], "command": c, "file": c.split()[-1]} for c in sys.stdin.read().splitlines()]))' "$dir" >"$dir/compile_commands.json"
}
gcc_check() { # $1 the row's name, then the product sources of both builds
  local row=$1
  shift
  gcc_build dev "-g -Wall -Wextra -std=c++20" "" "$@"
  gcc_build release "-O3 -DNDEBUG -Wall -Wextra -std=c++20" "-O1" "$@"
  local status=0
  mkdir -p "$gcc_tree/tmp"
  TMPDIR="$gcc_tree/tmp" python3 "$here/scripts/gcc-syntax.py" "$gcc_tree/dev" "$gcc_tree/release" -j 2 \
    >"$tmp/$row.log" 2>&1 || status=$?
  echo $status
}
status=$(gcc_check gcc-clean clean)
[ "$status" = 0 ] || fail "gcc's pass refused a clean tree ($status): $(cat "$tmp/gcc-clean.log")"
grep -q "release: 0 of 0 translation units compile (2 more" "$tmp/gcc-clean.log" ||
  fail "gcc's pass did not check the sources both builds compile once: $(cat "$tmp/gcc-clean.log")"
status=$(gcc_check gcc-optimised clean alias)
[ "$status" = 1 ] && grep -q 'Werror=strict-aliasing' "$tmp/gcc-optimised.log" ||
  fail "a warning only optimisation gives passed gcc's pass ($status): $(cat "$tmp/gcc-optimised.log")"
[ -z "$(ls -A "$gcc_tree/tmp")" ] || fail "gcc's pass left its precompiled headers: $(ls "$gcc_tree/tmp")"

if [ $failures -gt 0 ]; then
  exit 1
fi
echo "test command: the gcc pass beside the tests is timed, fails the run and ends with it; it refuses a" \
  "warning only optimisation gives"
