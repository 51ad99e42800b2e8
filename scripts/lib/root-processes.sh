# The processes of a platform root, for the main job's clean-up (sourced). One look over the
# environments of every process of the machine, whatever their number: a process per process
# (a `tr` and a `grep` each) took minutes on a busy machine.

# Whether process $1's environment names the platform root $2 (KR_PLATFORM_ROOT).
of_root() {
  grep -qzxF "KR_PLATFORM_ROOT=$2" "/proc/$1/environ" 2>/dev/null
}

# The processes of the platform root $1, but this shell, one a line.
processes_of_root() {
  local file pid
  # Environments that cannot be read (another user's, a process that has just gone) name nothing.
  while IFS= read -r file; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || echo "$pid"
  done < <(grep -lzxF "KR_PLATFORM_ROOT=$1" /proc/[0-9]*/environ 2>/dev/null || true)
  return 0
}

# When process $1 started (clock ticks after boot); nothing once it has ended or is a zombie.
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The fields after the name: the state is the third, the start time the twenty-second.
  read -r -a stat <<<"${stat##*) }"
  [ "${stat[0]}" = Z ] || [ "${stat[0]}" = X ] || echo "${stat[19]}"
}

# Records process $2 (this shell when none) in the file $1 with its start time, so that a later look
# tells it from a process that got its id after it ended.
record_process() {
  local pid=${2:-$$}
  echo "$pid $(process_start "$pid")" >"$1"
}

# Whether the process recorded in the file $1 still runs.
recorded_process_runs() {
  local pid start
  read -r pid start <"$1" 2>/dev/null || return 1
  [ -n "$pid" ] && [ -n "$start" ] && [ "$(process_start "$pid")" = "$start" ]
}

# The mount points at the folder $1 or below it, the latest mounted first, one a line. The folder is
# taken as the list of mounts names it: its parent resolved (a symbolic link or a trailing slash in
# the way it was named), never looked through itself (a mount there may not answer).
mounts_below() {
  local parent base
  parent=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P) || return 0
  base=${parent%/}/$(basename "$1")
  # The path is the fifth field; its spaces, tabs, newlines and backslashes are octal escapes.
  awk -v base="$base" '{
    p = $5; out = ""
    while (match(p, /\\[0-7][0-7][0-7]/)) {
      code = substr(p, RSTART + 1, 3)
      out = out substr(p, 1, RSTART - 1) sprintf("%c", substr(code, 1, 1) * 64 + substr(code, 2, 1) * 8 + substr(code, 3, 1))
      p = substr(p, RSTART + 4)
    }
    p = out p
    if (p == base || index(p, base "/") == 1) print p
  }' /proc/self/mountinfo | tac
}

# Detaches everything mounted at the folder $1 or below it, without waiting on any of it (a FUSE
# mount whose server is gone or stopped answers nothing): fails when something is left mounted there.
detach_mounts_below() {
  local point round
  for round in 1 2 3 4 5; do
    [ -n "$(mounts_below "$1")" ] || return 0
    while IFS= read -r point; do
      # As given, not looked up again (-c); a FUSE mount of this user without the superuser's right.
      umount -l -c -- "$point" 2>/dev/null || fusermount -u -z -- "$point" 2>/dev/null || true
    done < <(mounts_below "$1")
  done
  [ -z "$(mounts_below "$1")" ]
}

# Removes the folder $1 with what is in it, never through a mount: what is mounted there is detached
# first (a folder bind-mounted there would be emptied with it), and the folder is kept, and this
# fails, when something stays mounted. Tried a few times: a program that has just ended may still
# be closing its files there.
remove_folder() {
  local _
  detach_mounts_below "$1" || return 1
  for _ in 1 2 3; do
    [ -n "$(mounts_below "$1")" ] && return 1
    rm -rf --one-file-system -- "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  [ ! -e "$1" ]
}

# A job killed outright (CTest kills one at its time limit, with its children) runs no clean-up:
# its folder stays, and what was started in its users' roots and went on by itself (an agent) runs
# on. Undoes the job folders of this account in the temporary folder $1 (kr-main-job-*) whose job is
# gone: the processes of each root in it ended, its district server ended, what is mounted in it
# detached and the folder removed. A folder whose job has not yet recorded itself, or still runs, is
# left alone.
sweep_killed_jobs() {
  local temporary folder root pid left
  # Resolved, as a job names its users' roots in it (however TMPDIR spelled it).
  temporary=$(cd "$1" 2>/dev/null && pwd -P) || return 0
  for folder in "$temporary"/kr-main-job-*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && [ -O "$folder" ] && [ -f "$folder/job" ] || continue
    ! recorded_process_runs "$folder/job" || continue
    if [ -f "$folder/district.pid" ] && recorded_process_runs "$folder/district.pid"; then
      read -r pid _ <"$folder/district.pid"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    for root in "$folder"/*/; do
      root=${root%/}
      for _ in $(seq 20); do
        left=$(processes_of_root "$root")
        [ -n "$left" ] || break
        for pid in $left; do of_root "$pid" "$root" && { kill -KILL "$pid" 2>/dev/null || true; }; done
        sleep 0.1
      done
    done
    remove_folder "$folder" || echo "main-job: $folder, left by a killed job, could not be removed" >&2
  done
  return 0
}
