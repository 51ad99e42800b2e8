#!/usr/bin/env bash
# The README's by-hand mail steps, as two new users take them: a home of their own, the local
# district started as the README writes it (its default client policy), a platform root each
# installed for the district with the console browser, and the test mail client with the mail
# add-in. Alice sends bob a protected message (her first send signs her in and returns to the
# compose window; the second goes), the message file is delivered into bob's Inbox, and bob reads
# it in a reading window: his first reading lists the message's identities, of which he takes his
# own (the rows read from the screen), and signs in; his second shows the message as sent.
#
# With "damaged", bob then reads three damaged copies of the message (its body cut, its page cut,
# a character of its page's data changed): each is told, never shown decrypted.
#
# Usage: readme_mail_by_hand.sh BUILD [damaged]   (the build folder holding kr-mailclient, KrOutlook.so...)
set -euo pipefail
build=$(realpath "$1")
mode=${2:-}
district=example.test

work=$(mktemp -d "${TMPDIR:-/tmp}/kr-readme-mail-XXXXXX")
chmod 700 "$work"
export HOME="$work/home"
mkdir -m 700 "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR KR_PLATFORM_ROOT KR_SYSTEM_DIR \
  KR_LIBRARY_PATH KR_LAUNCH_JOURNAL KR_INET_OFFLINE KR_INET_EXTRA_CA KR_INET_CONNECT_TO KR_UI_DRIVER KR_UI_ANSWERS \
  KR_BROWSER_USER KR_BROWSER_PASSWORD_FILE http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY
cd "$work"

fail() {
  echo "readme-mail-by-hand: $*" >&2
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
# The sign-ins start each user's background agent; they end with the test.
stop_agents() {
  local who
  for who in alice bob; do
    [ -d "$work/$who" ] || continue
    KR_PLATFORM_ROOT="$work/$who" KR_LAUNCH_JOURNAL=shell "$build/KrAgent" stop >/dev/null 2>&1 || true
    for _ in $(seq 300); do
      [ "$(KR_PLATFORM_ROOT="$work/$who" "$build/KrAgent" wake 2>/dev/null)" = "Not running." ] && break
      sleep 0.1
    done
  done
}
finish() {
  local status=$?
  stop_agents
  stop_district || true
  cd /
  for _ in 1 2 3; do rm -rf "$work" 2>/dev/null && break; sleep 0.5; done
  exit "$status"
}
trap finish EXIT

# kr-mailclient as WHO (alice or bob) in their platform root, dialogs answered from ANSWERS and the
# sign-in from their password file; what it printed (the prompts included) in $work/out; its exit
# status.
mailclient() {
  local who=$1 answers=$2
  shift 2
  printf '%s' "$answers" >"$work/answers"
  local status=0
  env KR_PLATFORM_ROOT="$work/$who" KR_UI_ANSWERS="$work/answers" KR_BROWSER_USER="$who@$district" \
    KR_BROWSER_PASSWORD_FILE="$work/$who.password" "$build/kr-mailclient" "$@" >"$work/out" 2>&1 || status=$?
  return "$status"
}

# The console browser a reading or a send opened signs in on its own and prints there when done;
# waits for that line in $work/out.
signed_in() {
  for _ in $(seq 1200); do
    grep -q "Your key for $1 has been stored" "$work/out" && return 0
    grep -q "kr-browser: " "$work/out" && break
    sleep 0.1
  done
  cat "$work/out" >&2
  fail "$1 was not signed in"
}

umask 077
for who in alice bob; do echo "a-password-of-$who" >"$work/$who.password"; done
printf '%s:%s\n' "alice@$district" "$(cat "$work/alice.password")" "bob@$district" "$(cat "$work/bob.password")" \
  >"$work/users"

# 1. The district as the README starts it, and the settings it prints, as a person copies them.
"$build/testing/district/kr-district" serve --district "$district" --users "$work/users" >"$work/district.out" 2>&1 &
district_pid=$!
for _ in $(seq 600); do
  grep -q '^KR_INET_CONNECT_TO=' "$work/district.out" && break
  kill -0 "$district_pid" 2>/dev/null || { cat "$work/district.out" >&2; fail "the district did not start"; }
  sleep 0.1
done
grep -q '^KR_INET_CONNECT_TO=' "$work/district.out" || fail "the district printed no settings"
export "$(grep '^KR_INET_EXTRA_CA=' "$work/district.out")" "$(grep '^KR_INET_CONNECT_TO=' "$work/district.out")"

# 2. A platform root each, installed for the district, with the console browser.
for who in alice bob; do
  KR_PLATFORM_ROOT="$work/$who" "$build/kr-install" --district "$district" || fail "kr-install failed for $who"
  KR_PLATFORM_ROOT="$work/$who" "$build/kr-browser" --register >/dev/null || fail "kr-browser --register failed"
done

# 3. Alice sends a protected message with an attachment. Her first send asks her to get her
#    signing key from the web page (Continue), signs her in and returns to the compose window.
echo "Bob, the March figures are attached." >"$work/note.txt"
echo "<html><body><p>Bob, the March figures are attached.</p></body></html>" >"$work/note.html"
head -c 70000 /dev/urandom >"$work/figures.csv"
send=(send --addin "$build/KrOutlook.so" --from "alice@$district" --to "bob@$district" --subject March
  --text "$work/note.txt" --html "$work/note.html" --attach "$work/figures.csv" --mark)
status=0
mailclient alice $'\n' "${send[@]}" || status=$?
[ "$status" = 1 ] || { cat "$work/out" >&2; fail "alice's first send exited $status, not 1 (back to the compose window)"; }
signed_in "alice@$district"
status=0
mailclient alice "" "${send[@]}" --export "$work/march.krmsg" || status=$?
[ "$status" = 0 ] || { cat "$work/out" >&2; fail "alice's send exited $status"; }
grep -q "March figures" "$work/march.krmsg" && fail "the message went out clear"

# 4. Delivered into bob's Inbox.
mailclient bob "" import "$work/march.krmsg" || { cat "$work/out" >&2; fail "the import failed"; }
id=$(tail -n 1 "$work/out")
[ "$(KR_PLATFORM_ROOT="$work/bob" "$build/kr-mailclient" list Inbox)" = "$id" ] || fail "bob's Inbox does not hold $id"

# 5. Bob's first reading: the message's identities, read from the screen, his own taken (the
#    list's field, its second row, OK), then his decryption key from the web page (Continue).
mkdir "$work/saved"
read=(read "$id" --addin "$build/KrOutlook.so" --save "$work/saved")
status=0
mailclient bob $'3\n2\n\n\n' "${read[@]}" || status=$?
[ "$status" = 0 ] || { cat "$work/out" >&2; fail "bob's first reading exited $status"; }
grep -Eq "^ +\*?1\. alice@$district in security district $district\$" "$work/out" &&
  grep -Eq "^ +\*?2\. bob@$district in security district $district\$" "$work/out" ||
  { cat "$work/out" >&2; fail "the identity rows do not name the message's identities"; }
signed_in "bob@$district"
grep -q "texts and dialogs cannot be loaded" "$work/out" && { cat "$work/out" >&2; fail "the installed mail server has no texts"; }

# 6. His second reading shows the message as alice sent it, her signature, and the attachment.
rm -f "$work/saved"/*
status=0
mailclient bob "" "${read[@]}" || status=$?
[ "$status" = 0 ] || { cat "$work/out" >&2; fail "bob's reading exited $status"; }
grep -qx "Subject: March" "$work/out" && grep -q "<p>Bob, the March figures are attached.</p>" "$work/out" &&
  grep -q "^Signature: Signed by alice@$district" "$work/out" &&
  grep -qx "Attachment: figures.csv (70000 bytes), saved in $work/saved" "$work/out" ||
  { cat "$work/out" >&2; fail "bob's reading does not show alice's message"; }
cmp -s "$work/figures.csv" "$work/saved/figures.csv" || fail "the attachment bob saved differs from alice's"

# 7. A message sent unprotected whose subject carries a terminal's escape sequence: bob's reading
#    shows it without passing the sequence on to his terminal.
mailclient alice "" send --addin "$build/KrOutlook.so" --from "alice@$district" --to "bob@$district" \
  --subject $'Note\e]0;x\a' --text "$work/note.txt" --export "$work/note.krmsg" ||
  { cat "$work/out" >&2; fail "alice's unprotected send failed"; }
mailclient bob "" import "$work/note.krmsg" || { cat "$work/out" >&2; fail "the import of the note failed"; }
status=0
mailclient bob "" read "$(tail -n 1 "$work/out")" --addin "$build/KrOutlook.so" || status=$?
[ "$status" = 0 ] && grep -qx "Subject: Note?]0;x?" "$work/out" ||
  { cat -v "$work/out" >&2; fail "the note's subject is not shown as it may be on a terminal"; }

if [ "$mode" = damaged ]; then
  # 8. Damaged copies: each is told in a box and shown only in its protected form.
  for fault in cut-body:"Decryption failed." cut-page:"This attachment is not protected." \
    flip-page-data:"Decryption failed."; do
    name=${fault%%:*} told=${fault#*:}
    "$build/mailclient_damage_message" "$work/march.krmsg" "$work/$name.krmsg" "$name" || fail "cannot damage: $name"
    mailclient bob "" import "$work/$name.krmsg" || { cat "$work/out" >&2; fail "the import of $name failed"; }
    copy=$(tail -n 1 "$work/out")
    rm -f "$work/saved"/*
    status=0
    mailclient bob $'\n' read "$copy" --addin "$build/KrOutlook.so" --save "$work/saved" || status=$?
    [ "$status" = 0 ] || { cat "$work/out" >&2; fail "the reading of $name exited $status"; }
    grep -qx "$told" "$work/out" || { cat "$work/out" >&2; fail "$name is not told \"$told\""; }
    grep -q "March figures" "$work/out" && { cat "$work/out" >&2; fail "$name was shown decrypted"; }
    [ ! -e "$work/saved/figures.csv" ] || fail "$name gave the attachment"
  done
fi

stop_district || fail "the district did not stop cleanly"
echo "readme-mail-by-hand: sent, delivered and read as the README says${mode:+ (and the damaged copies told)}"
