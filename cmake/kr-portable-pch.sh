#!/usr/bin/env bash
# Compiler launcher of the test programs' precompiled header (kr_finish_tests, clang only).
# Usage: kr-portable-pch.sh <installed header> <compiler> <arguments...>
#
# Clang writes into a precompiled header the paths of its main file, of the header it was told to
# include and of the folder it was written to. Every test source that uses the header is then
# cached under a key that holds the clone's folder, so a fresh clone elsewhere recompiles them all.
# This launcher makes the header the same bytes wherever the clone lies: its main file is the
# installed header (which includes all the others), the result goes out on standard output, the
# compiler runs in "/", and no input file times are recorded. The compiler cache, when it misses,
# preprocesses a source against the header's main file, so that must be a file that stays. Every
# other compilation passes through unchanged.
set -euo pipefail
main=$1
shift

emit=0
for a in "$@"; do
  if [ "$a" = -emit-pch ]; then emit=1; fi
done
if [ $emit = 0 ]; then exec "$@"; fi

here=$(pwd)
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$here" "$1" ;; esac; }

args=() out="" included=0
while [ $# -gt 0 ]; do
  case "$1" in
    -Xclang)
      if [ $# -ge 4 ] && [ "$2" = -include ] && [ "$3" = -Xclang ]; then
        included=1 # the generated header that includes the main one
        shift 4
        continue
      fi
      args+=("$1") ;;
    -o) out=$(absolute "$2"); shift ;;
    -MF) args+=(-MF "$(absolute "$2")"); shift ;;
    -c) args+=(-c "$main"); shift ;; # the generated source in place of the main file
    *) args+=("$1") ;;
  esac
  shift
done
if [ -z "$out" ] || [ $included = 0 ]; then
  echo "kr-portable-pch: no output or header in the precompiled header's command" >&2
  exit 2
fi

cd /
if "${args[@]}" -Xclang -fno-pch-timestamp -o - >"$out.tmp"; then
  mv -f "$out.tmp" "$out"
else
  status=$?
  rm -f "$out.tmp"
  exit $status
fi
