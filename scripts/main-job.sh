#!/usr/bin/env bash
# The main job: on a fresh Debian machine, installs what is needed, builds, starts a local district
# with two users on loopback, protects a sample file for the second user as the first user with
# KrFiler2, opens it as the second user, and compares what comes out with what went in.
#
# Usage: scripts/main-job.sh [--unattended] [--second-password FILE] [--build DIR]
#   --unattended          every dialog is answered from an answer file and each sign-in takes the
#                         user's generated password from its file (otherwise everything is asked on
#                         the terminal, and the script says where each password is)
#   --second-password F   the second user signs in with the password in F instead of the real one
#                         (unattended, the answers then give up waiting for a refused sign-in)
#   --build DIR           use the programs of an existing developer build (no install, no build)
# Exits 0 only when the opened file equals the sample; the district is stopped on every exit.
# Nothing is written outside its working folder (a temporary folder, removed at the end).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

unattended=0
second_password=""
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --unattended) unattended=1 ;;
    --second-password) second_password=$(realpath "$2"); shift ;;
    --build) build=$(realpath "$2"); shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "main-job: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  bash "$root/scripts/install-deps.sh"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  (cd "$root" && cmake --preset dev >/dev/null &&
    cmake --build --preset dev --target KrFiler2 KrAgent KrCOM2 KrCOM3 KrTokenHandler kr-browser kr-district \
      kr-install)
  build="$root/build/dev"
fi

# of_root and processes_of_root: which processes are of a user's platform root.
. "$root/scripts/lib/root-processes.sh"
# The temporary folder as the system names it, so that the users' roots are named alike by every
# job however TMPDIR spells it. What an earlier job that was killed outright left goes first.
temporary=$(cd "${TMPDIR:-/tmp}" && pwd -P)
sweep_killed_jobs "$temporary"
work=$(mktemp -d "$temporary/kr-main-job-XXXXXX")
chmod 700 "$work"
record_process "$work/job"
district_pid=""
# The sign-in starts each user's background agent; it ends with the job, and so does anything else
# still running in a user's root (an agent that had not yet made its stop event, or is still
# ending), before the folder goes. The agent's stop command would also start KrFiler2 to give .pdf
# back, which a root about to be removed does not need: that launch is only journaled.
stop_agents() {
  local user pid left
  for user in alice bob; do
    [ -d "$work/$user" ] || continue
    KR_PLATFORM_ROOT="$work/$user" KR_LAUNCH_JOURNAL=shell "$build/KrAgent" stop >/dev/null 2>&1 || true
    for _ in $(seq 20); do
      left=$(processes_of_root "$work/$user")
      [ -n "$left" ] || break
      # Looked at again right before: an id freed meanwhile is not another's to kill.
      for pid in $left; do of_root "$pid" "$work/$user" && { kill -KILL "$pid" 2>/dev/null || true; }; done
      # Ended once gone or a zombie (its files are closed then).
      for pid in $left; do
        while [ -e "/proc/$pid" ] && [ "$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
          sleep 0.05
        done
      done
    done
  done
}
finish() {
  local status=$?
  stop_agents
  if [ -n "$district_pid" ]; then
    kill "$district_pid" 2>/dev/null || true
    wait "$district_pid" 2>/dev/null || true
  fi
  # Never through a mount: what is mounted in the folder is detached first.
  remove_folder "$work" || echo "main-job: could not remove $work" >&2
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

district=example.test
first=alice@$district
second=bob@$district

# Passwords go into 0600 files and reach the district through its users file, never a command line.
umask 077
for user in alice bob; do
  head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$work/$user.password"
done
{
  printf '%s:%s\n' "$first" "$(cat "$work/alice.password")"
  printf '%s:%s\n' "$second" "$(cat "$work/bob.password")"
} >"$work/users"

# The district's client policy, with the reader page that protected files carry.
cat >"$work/policy.xml" <<POLICY
<clientPolicy version="2">
  <localDomains>$district</localDomains>
  <fallThroughDistrict>$district</fallThroughDistrict>
  <trustedDistricts>$district</trustedDistricts>
  <parameterRefreshRate negative="86400" positive="604800"/>
  <strictParameterChecking value="0"/>
  <ibeAlgorithm value="1"/>
  <qlrTemplate>&lt;html&gt;&lt;body&gt;A protected file.&lt;/body&gt;&lt;/html&gt;</qlrTemplate>
</clientPolicy>
POLICY

"$build/testing/district/kr-district" serve --state "$work/district" --district "$district" --users "$work/users" \
  --policy "$work/policy.xml" --env-file "$work/district.env" >"$work/district.log" 2>&1 &
district_pid=$!
record_process "$work/district.pid" "$district_pid"
for _ in $(seq 300); do
  [ -s "$work/district.env" ] && break
  kill -0 "$district_pid" 2>/dev/null || { cat "$work/district.log" >&2; echo "main-job: the district did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/district.env" ] || { echo "main-job: the district did not start" >&2; exit 1; }
set -a
# shellcheck disable=SC1091
. "$work/district.env"
set +a
unset http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY

# Each user has a platform root of their own with the installation values and the servers.
for user in alice bob; do
  mkdir -p "$work/$user"
  KR_PLATFORM_ROOT="$work/$user" "$build/kr-install" --district "$district"
  KR_PLATFORM_ROOT="$work/$user" "$build/kr-browser" --register >/dev/null
done

mkdir -p "$work/files"
sample="$work/files/sample.txt"
{
  echo "A sample protected for $second by $first."
  head -c 4096 /dev/urandom | base64
} >"$sample"
# Protecting replaces the clear file by the protected one: what went in is kept for the comparison.
cp "$sample" "$work/sample.kept"

# Runs KrFiler2 as a user, in the working folder: user, answers (one line per prompt), password
# file, then the arguments. Answers with KrFiler2's exit status (0 done, 1 failed, 3 cancelled,
# 4 protected but the clear file remains).
as_user() {
  local user=$1 address=$2 answers=$3 password=$4
  shift 4
  local -a settings=("KR_PLATFORM_ROOT=$work/$user" "KR_BROWSER_USER=$address")
  if [ "$unattended" = 1 ]; then
    printf '%s' "$answers" >"$work/$user.answers"
    settings+=("KR_UI_ANSWERS=$work/$user.answers" "KR_BROWSER_PASSWORD_FILE=$password")
  fi
  (cd "$work" && env "${settings[@]}" "$build/KrFiler2" "$@")
}

# KrFiler2's exit status in words.
outcome() {
  case "$1" in
    0) echo "done" ;;
    1) echo "failed" ;;
    3) echo "cancelled" ;;
    4) echo "done, but the clear file remains" ;;
    *) echo "status $1" ;;
  esac
}

if [ "$unattended" = 0 ]; then
  echo "main-job: each dialog below says what every answer does; type the answer and Enter."
  echo "main-job: when the sign-in asks for the password of $first, it is the first line of"
  echo "          $work/alice.password (show it in another terminal: cat $work/alice.password);"
  echo "          the password of $second is in $work/bob.password."
fi

# 1. The first user protects the sample for the second: the default identity, the key server's
#    sign-in in the browser (Authenticate, then Proceed), then the access list with the second
#    user's address added, then Encrypt. The protected file takes the sample's place.
echo "main-job: $first protects $sample for $second"
[ "$unattended" = 1 ] || echo "main-job: add $second to the access list, then encrypt"
status=0
as_user alice "$first" "$first"$'\n\n\np\n'"$second"$'\na\ne\n' "$work/alice.password" encrypt "$sample" || status=$?
if [ "$status" != 0 ]; then
  echo "main-job: protecting $(outcome "$status") (KrFiler2 exit status $status)" >&2
  exit 1
fi
protected=$(find "$work/files" -maxdepth 1 -type f ! -name sample.txt | head -n 1)
if [ -f "$sample" ]; then
  echo "main-job: the clear sample is still there after protecting" >&2
  exit 1
fi
if [ -z "$protected" ]; then
  echo "main-job: no protected file appeared next to the sample" >&2
  exit 1
fi
echo "main-job: protected file $protected"

# 2. The second user opens it: their identity picked from the file's list, the key server's
#    sign-in, then where the clear copy goes: the save dialog proposes the content's name in the
#    protected file's folder, which is taken as it is.
output="$work/files/sample.txt"
echo "main-job: $second opens $protected"
[ "$unattended" = 1 ] || echo "main-job: choose $second's identity; keep the proposed name and folder of the copy"
# With a password the key server refuses, the person gives up waiting for the sign-in and then
# leaves the identity choice that comes back.
if [ -n "$second_password" ]; then
  answers=$'1\n2\nu\n\nc\nesc\n'
else
  answers=$'1\n2\nu\n\np\n\n'
fi
status=0
as_user bob "$second" "$answers" "${second_password:-$work/bob.password}" decrypt "$protected" || status=$?
[ "$status" = 0 ] || echo "main-job: opening $(outcome "$status") (KrFiler2 exit status $status)" >&2
if [ ! -f "$output" ]; then
  echo "main-job: $second could not open the protected file (no output was written)" >&2
  exit 1
fi

# 3. What came out against what went in.
if cmp -s "$work/sample.kept" "$output"; then
  echo "main-job: equal: the file $second opened is the sample $first protected"
  exit 0
fi
echo "main-job: differ: $(cmp "$work/sample.kept" "$output" 2>&1 | head -n 1)" >&2
exit 1
