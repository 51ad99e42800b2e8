#!/usr/bin/env bash
# The main job's clean-up finds the processes of a platform root, and only those, with a fixed number
# of processes however many run on the machine: `tr` and `grep` are counted through stand-ins first
# on the PATH while forty processes of other roots and none run beside three of the root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

mkdir "$work/bin"
for tool in tr grep; do
  real=$(command -v "$tool")
  printf '#!/bin/sh\necho x >>"%s/%s.count"\nexec "%s" "$@"\n' "$work" "$tool" "$real" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

root="$work/root"
ours=()
for _ in 1 2 3; do
  KR_PLATFORM_ROOT="$root" sleep 300 &
  pids+=($!)
  ours+=($!)
done
for i in $(seq 40); do
  if [ $((i % 2)) -eq 0 ]; then KR_PLATFORM_ROOT="$root-other" sleep 300 & else sleep 300 & fi
  pids+=($!)
done

. "$here/../lib/root-processes.sh"
found=$(PATH="$work/bin:$PATH" processes_of_root "$root" | sort -n | tr '\n' ' ')
expected=$(printf '%s\n' "${ours[@]}" | sort -n | tr '\n' ' ')
status=0
if [ "$found" != "$expected" ]; then
  echo "root-processes-test: found [$found], expected [$expected]" >&2
  status=1
fi
looks=$(cat "$work"/*.count 2>/dev/null | wc -l)
# The sort and tr of this test's own pipeline ran outside the stand-ins' PATH.
if [ "$looks" -gt 2 ]; then
  echo "root-processes-test: $looks processes started to look at the machine's processes" >&2
  status=1
fi
if ! PATH="$work/bin:$PATH" of_root "${ours[0]}" "$root" || of_root "${pids[4]}" "$root"; then
  echo "root-processes-test: of_root tells a process of the root wrongly" >&2
  status=1
fi
[ "$status" -ne 0 ] || echo "root-processes-test: ${#ours[@]} processes of the root found with $looks looks"
exit "$status"
