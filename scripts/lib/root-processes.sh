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

# A job killed outright (CTest kills one at its time limit, with its children) runs no clean-up:
# its folder stays, and what was started in its users' roots and went on by itself (an agent) runs
# on. Undoes the job folders of this account in the temporary folder $1 (kr-main-job-*) whose job is
# gone: the processes of each root in it ended, its district server ended, the folder removed. A
# folder whose job has not yet recorded itself, or still runs, is left alone.
sweep_killed_jobs() {
  local folder root pid left
  for folder in "$1"/kr-main-job-*; do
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
    rm -rf "$folder" 2>/dev/null || true
  done
  return 0
}
