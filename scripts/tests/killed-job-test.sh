#!/usr/bin/env bash
# A main job killed outright (as CTest kills one at its time limit, with its children) leaves its
# folder and what went on by itself in its users' roots; the next job's sweep ends those and removes
# the folder, and leaves alone the folder of a job that still runs and one not yet recorded. What is
# mounted in the killed job's folder (a folder bind-mounted there, a tmpfs) is detached, never
# emptied through the mount; the temporary folder is named through a symbolic link.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/root-processes.sh"
tmp=$(mktemp -d)
pids=()
finish() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  detach_mounts_below "$tmp" || true
  rm -rf --one-file-system "$tmp" "$tmp.link"
}
trap finish EXIT

# A job that is killed, with an agent in a user's root that went on by itself and a district server.
killed="$tmp/kr-main-job-killed"
mkdir -p "$killed/alice" "$killed/district"
sleep 300 &
job=$!
pids+=("$job")
record_process "$killed/job" "$job"
sleep 300 &
district=$!
pids+=("$district")
disown "$district"
record_process "$killed/district.pid" "$district"
KR_PLATFORM_ROOT="$killed/alice" setsid sleep 300 &
agent=$!
pids+=("$agent")
disown "$agent"
# A job that still runs (this shell), and one that has not yet recorded itself.
live="$tmp/kr-main-job-live"
mkdir -p "$live/alice"
record_process "$live/job"
KR_PLATFORM_ROOT="$live/alice" sleep 300 &
theirs=$!
pids+=("$theirs")
mkdir -p "$tmp/kr-main-job-starting"

# Mounted in the killed job's folder, where the superuser may mount: a folder of the person's, and a
# tmpfs.
mkdir -p "$tmp/theirs"
echo "the person's" >"$tmp/theirs/kept"
mounted=0
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$killed/alice/bound" "$killed/small"
  mount --bind "$tmp/theirs" "$killed/alice/bound" && mount -t tmpfs -o size=1m tmpfs "$killed/small" && mounted=1
fi

kill -KILL "$job"
wait "$job" 2>/dev/null || true
ln -s "$tmp" "$tmp.link"
sweep_killed_jobs "$tmp.link/"
sleep 0.2

status=0
fail() {
  echo "killed-job-test: $*" >&2
  status=1
}
[ ! -e "$killed" ] || fail "the killed job's folder is still there"
[ -z "$(process_start "$agent")" ] || fail "the agent of the killed job's root still runs"
[ -z "$(process_start "$district")" ] || fail "the killed job's district server still runs"
[ -d "$live/alice" ] || fail "the folder of a job that still runs was removed"
[ -n "$(process_start "$theirs")" ] || fail "a process of a job that still runs was ended"
[ -d "$tmp/kr-main-job-starting" ] || fail "the folder of a job not yet recorded was removed"
if [ "$mounted" = 1 ]; then
  [ -z "$(mounts_below "$killed")" ] || fail "left mounted: $(mounts_below "$killed")"
  [ -f "$tmp/theirs/kept" ] || fail "the folder bind-mounted in the killed job's folder was emptied through the mount"
fi
[ "$status" -ne 0 ] || echo "killed-job-test: what the killed job left is undone, the others kept"
exit "$status"
