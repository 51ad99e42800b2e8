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
