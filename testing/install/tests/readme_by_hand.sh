#!/usr/bin/env bash
# The README's by-hand steps, as a new user takes them: a home of their own with no XDG folder and no
# platform root named, so that everything lands in the default places. The local district is
# started as the README writes it (state in ~/.local/state/kr-district, the client policy its
# default), the settings it prints are taken, the platform root is installed for the district, and
# KrFiler2 protects a file to self and opens it again, its dialogs answered from KR_UI_ANSWERS and
# the sign-in from a password file. Then the district is started again over the same state with
# --policy, and must serve that policy.
#
# Usage: readme_by_hand.sh BUILD   (the build folder holding KrFiler2, kr-install, kr-browser...)
set -euo pipefail
build=$(realpath "$1")
district=example.test
address=alice@$district

work=$(mktemp -d "${TMPDIR:-/tmp}/kr-readme-XXXXXX")
chmod 700 "$work"
export HOME="$work/home"
mkdir -m 700 "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR KR_PLATFORM_ROOT KR_SYSTEM_DIR \
  KR_LIBRARY_PATH KR_LAUNCH_JOURNAL KR_INET_OFFLINE KR_INET_EXTRA_CA KR_INET_CONNECT_TO KR_UI_DRIVER KR_UI_ANSWERS \
  KR_BROWSER_USER KR_BROWSER_PASSWORD_FILE http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY
cd "$work"

fail() {
  echo "readme-by-hand: $*" >&2
  exit 1
}

district_pid=""
stop_district() {
  [ -n "$district_pid" ] || return 0
  kill -INT "$district_pid" 2>/dev/null || true
  local status=0
  wait "$district_pid" || status=$?
  district_pid=""
  return "$status"
}
# The sign-in starts the user's background agent; it ends with the test (its stop would start
# KrFiler2 to give .pdf back: only journaled).
stop_agent() {
  KR_LAUNCH_JOURNAL=shell "$build/KrAgent" stop >/dev/null 2>&1 || true
  for _ in $(seq 300); do
    [ "$("$build/KrAgent" wake 2>/dev/null)" = "Not running." ] && return 0
    sleep 0.1
  done
}
finish() {
  local status=$?
  stop_agent
  stop_district || true
  cd /
  for _ in 1 2 3; do rm -rf "$work" 2>/dev/null && break; sleep 0.5; done
  exit "$status"
}
trap finish EXIT

# Starts kr-district serve with the given arguments and takes the settings it prints, as a person
# copies them into their shell.
serve() {
  "$build/testing/district/kr-district" serve "$@" >"$work/district.out" 2>&1 &
  district_pid=$!
  for _ in $(seq 600); do
    grep -q '^KR_INET_CONNECT_TO=' "$work/district.out" && break
    kill -0 "$district_pid" 2>/dev/null || { cat "$work/district.out" >&2; fail "the district did not start"; }
    sleep 0.1
  done
  grep -q '^KR_INET_CONNECT_TO=' "$work/district.out" || fail "the district printed no settings"
  export "$(grep '^KR_INET_EXTRA_CA=' "$work/district.out")" "$(grep '^KR_INET_CONNECT_TO=' "$work/district.out")"
}

# KrFiler2 VERB PATH with its dialogs answered from ANSWERS; its exit status.
filer() {
  local answers=$1
  shift
  printf '%s' "$answers" >"$work/answers"
  local status=0
  env KR_UI_ANSWERS="$work/answers" KR_BROWSER_USER="$address" KR_BROWSER_PASSWORD_FILE="$work/alice.password" \
    "$build/KrFiler2" "$@" >"$work/filer.out" 2>&1 || status=$?
  return "$status"
}

umask 077
echo "a-password-of-alice" >"$work/alice.password"
printf '%s:%s\n' "$address" "$(cat "$work/alice.password")" >"$work/users"

# 1. The district as the README starts it, with its own client policy.
serve --district "$district" --users "$work/users"
[ -d "$HOME/.local/state/kr-district/districts/$district" ] || fail "no district state in ~/.local/state/kr-district"

# 2. The default platform root, installed for the district, with the console browser.
"$build/kr-install" --district "$district" || fail "kr-install failed"
"$build/kr-browser" --register >/dev/null || fail "kr-browser --register failed"

# 3. A file protected to self, then opened again: the identity's address, OK, the key server's
#    sign-in (Authenticate, then Proceed); opening keeps the proposed name and folder.
mkdir "$work/files"
echo "A note protected by hand." >"$work/files/note.txt"
cp "$work/files/note.txt" "$work/note.kept"
status=0
filer "$address"$'\n\n\np\n' encrypttoself "$work/files/note.txt" || status=$?
[ "$status" = 0 ] || { cat "$work/filer.out" >&2; fail "encrypttoself exited $status"; }
[ ! -e "$work/files/note.txt" ] || fail "the clear file is still there after protecting"
protected=$(find "$work/files" -maxdepth 1 -type f | head -n 1)
[ -n "$protected" ] || fail "no protected file appeared"
status=0
filer $'\n' decrypt "$protected" || status=$?
[ "$status" = 0 ] || { cat "$work/filer.out" >&2; fail "decrypt exited $status"; }
cmp -s "$work/note.kept" "$work/files/note.txt" || fail "the opened file differs from the one protected"

# 4. Started again over the same state with --policy: that policy is served.
stop_district || fail "the district did not stop cleanly"
cat >"$work/policy.xml" <<POLICY
<clientPolicy version="2">
  <localDomains>$district</localDomains>
  <qlrTemplate>&lt;html&gt;&lt;body&gt;Given by hand.&lt;/body&gt;&lt;/html&gt;</qlrTemplate>
</clientPolicy>
POLICY
serve --district "$district" --users "$work/users" --policy "$work/policy.xml"
port=${KR_INET_CONNECT_TO##*:}
answer=$(printf 'GET /v1/policy HTTP/1.1\r\nHost: keys.%s\r\nConnection: close\r\n\r\n' "$district" |
  openssl s_client -quiet -connect "127.0.0.1:$port" -servername "keys.$district" -CAfile "$KR_INET_EXTRA_CA" \
    -verify_return_error -verify_hostname "keys.$district" 2>/dev/null) || fail "the policy could not be fetched"
body=${answer#*$'\r\n\r\n'}
[ "$body" = "$(cat "$work/policy.xml")" ] || fail "the district serves another policy than --policy gave: $body"
stop_district || fail "the district did not stop cleanly"
echo "readme-by-hand: protected, opened and served as the README says"
