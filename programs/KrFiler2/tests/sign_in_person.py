#!/usr/bin/env python3
"""A sign-in started from a window on the terminal, with the answers typed ahead of its prompts by a
person who knows the questions, through a pseudo-terminal, against a local district.

Usage: sign_in_person.py BUILD ROW [--slow]

ROW is one of (each a CTest entry of its own):
- filer-same-write, filer-right-after, filer-key-by-key, filer-at-the-wait: `KrFiler2 encrypttoself
  FILE` with no identity yet (the address given to the browser): Enter at "Authenticate in Web
  Browser", then the password and Enter typed at once, in the same write as the Enter, right after
  it, key by key from right after it, or key by key once "Wait for Web Authentication" shows;
- filer-c-first: as filer-at-the-wait, the password's first letter a c (the wait's Cancel key): not
  even that letter shows;
- ahead-0, ahead-0.5, ahead-1.1, ahead-2: the same, the browser asking the address too: right after
  the Enter, the address typed at 12 keys a second and Enter, a pause of 0, 0.5, 1.1 or 2 seconds,
  then the password and Enter at the same pace;
- partial: 0.2 s after the Enter, three keys of the password and nothing more: within a few seconds
  the screen asks or says which key to press;
- manager: `KrManager2 newenrollment` (the first start's wizard): Enter at Launch, then the address,
  Enter, the password and Enter typed at once, key by key.
From the Enter on, no run of 3 of the password's characters may ever show on the screen. What was
typed ahead goes to no prompt, whole or in part: the browser says it was not taken and that Enter
alone has it ask (or, at the password's prompt when it is the only one, a pause in the typing after
a line), the person presses Enter alone where the screen still says so once it stands still, and
types the answers again at the prompts, and
the sign-in goes through (the key server never refuses it: it was never sent the password as the
address, nor a part of it), the program ending with status 0. With --slow the key server sends its
sign-in page a second late, so that everything is typed while the browser fetches it.
"""
import ctypes
import os
import re
import secrets
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "person"))
from person_terminal import PersonTerminal  # noqa: E402
from person_root import reap, stop_root  # noqa: E402

TIMEOUT = 240  # seconds for each run (a sanitizer build is slow)
DISTRICT = "example.test"
USER = "erin@" + DISTRICT
# Letters that no text of the programs puts three of together.
ALPHABET = "BCGJKQVWXZbcgjkqvwxz"
NOT_TAKEN = "typed before the sign-in asked is not taken"
ENTER_ALONE = "press Enter alone"
# How the filer's rows type the password after the Enter that starts the sign-in (see typed_ahead),
# and whether the browser asks the address too.
ROWS = {"filer-same-write": ("same write", False), "filer-right-after": ("right after", False),
        "filer-key-by-key": ("key by key", False), "filer-at-the-wait": ("at the wait", False),
        "filer-c-first": ("at the wait", False), "partial": ("partial", False),
        "ahead-0": ("ahead 0", True), "ahead-0.5": ("ahead 0.5", True), "ahead-1.1": ("ahead 1.1", True),
        "ahead-2": ("ahead 2", True)}


class Terminal(PersonTerminal):
    def __init__(self, argv, env):
        super().__init__(argv, env, TIMEOUT, "sign_in_person")

    def dialog(self):
        """Waits for a dialog's prompt ("> " after its title and answers); its title."""
        if not self.read_until(lambda s: s.endswith("\n> ") and "== " in s):
            self.fail("the program ended before a dialog asked")
        block = self.screen[("\n" + self.screen).rfind("\n== "):]
        return block.split("\n", 1)[0].strip("= "), block

    def prompt(self, what):
        if not self.read_until(lambda s: s.rsplit("\n", 1)[-1].lstrip("> ").startswith(what) and s.endswith(": ")):
            self.fail("the program ended before asking " + repr(what))

    def end(self):
        self.mark = len(self.screen)
        self.read_until(lambda s: self.process.poll() is not None)
        return self.process.wait(timeout=60)


def key_by_key(term, keys, apart):
    for key in keys:
        time.sleep(apart)
        os.write(term.master, bytes([key]))
        term.look(0)


def typed_ahead(term, keys, how, password):
    """Types `keys` (ending with Enter) after the Enter that starts the sign-in: in the same write,
    right after it, key by key (20 ms apart) from right after it, or key by key once the wait for the
    sign-in shows; with "ahead P", the address and the password (`keys` is the address and Enter) at
    12 keys a second, P seconds apart; with "partial", three keys of the password 0.2 s after it and
    nothing more."""
    term.mark = len(term.screen)
    if how == "same write":
        os.write(term.master, b"\n" + keys)
        return
    os.write(term.master, b"\n")
    if how == "right after":
        os.write(term.master, keys)
        return
    if how.startswith("ahead "):
        key_by_key(term, keys, 1 / 12)
        pause_until = time.monotonic() + float(how.split()[1])
        while time.monotonic() < pause_until:
            term.look(max(0, pause_until - time.monotonic()))
        key_by_key(term, password.encode() + b"\n", 1 / 12)
        return
    if how == "partial":
        time.sleep(0.2)
        os.write(term.master, password[:3].encode())
        last_key = time.monotonic()
        asks = lambda s: ENTER_ALONE in s or s.rstrip(" ").endswith(":") and "Password of" in s
        while not asks(term.screen[term.mark:]):
            if time.monotonic() - last_key > 10:
                term.fail("10 s after the last key typed ahead, no prompt asks and nothing says which key to press")
            if term.process.poll() is not None:
                term.fail("the program ended")
            term.look(0.1)
        return
    if how == "at the wait":
        if not term.read_until(lambda s: "(waiting; " in s.rsplit("== Wait for Web Authentication ==", 1)[-1]
                               and "== Wait for Web Authentication ==" in s):
            term.fail("no \"Wait for Web Authentication\"")
    key_by_key(term, keys, 0.02)


def fate(term, since, said):
    """What became of the keys typed ahead, as the screen tells."""
    if said:
        return "the sign-in said it took none of them"
    if "not taken" in term.screen[since:]:
        return "the window they were typed at said it took none of them"
    return "the prompt asked before they were typed"


def judge(term, password, since):
    """No run of 3 of the password on the screen after `since`, nor its first letter echoed at the
    wait; the key server never refused it."""
    shown = term.screen[since:]
    runs = [password[i:i + 3] for i in range(len(password) - 2)]
    if any(r in shown for r in runs):
        term.fail("a part of the password typed showed on the screen")
    if re.search(r"\(waiting; [^\n]*\)\n" + re.escape(password[0]), shown):
        term.fail("the password's first letter showed at the wait")
    if "did not accept the sign-in" in shown:
        term.fail("the key server was sent something else than the password")


def answer_what_waits(term, password):
    """Answers each prompt of the sign-in that still waits once the screen has stood still for longer
    than the browser's pause after keys typed ahead (so never one that the keys typed ahead answered),
    until the sign-in has gone through or was refused."""
    done = lambda: "stored successfully" in term.screen or "did not accept" in term.screen
    while not done():
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 3.0 and not done():
            if time.monotonic() > term.deadline or term.process.poll() is not None:
                term.fail("the sign-in did not go through")
            if term.look(0.1):
                quiet_since = time.monotonic()
        lines = term.screen.rsplit("\n", 2)
        last = lines[-1]
        if last.startswith("> "):
            last = last[2:]
        if last.startswith("E-mail address to sign in with") and last.endswith(": "):
            term.type(USER)
        elif last.startswith("Password of") and last.endswith(": "):
            term.type(password)
        elif last == "" and len(lines) > 1 and ENTER_ALONE in lines[-2]:
            term.type("")


def to_the_end(term):
    """Enter at each dialog after the sign-in (Proceed, then each default) until the program ends."""
    while True:
        term.mark = len(term.screen)
        if not term.read_until(lambda s: s.endswith("\n> ")):
            return term.process.wait(timeout=60)
        term.type("")


def filer(build, env, work, password, how, asks_address):
    sample = os.path.join(work, "notes-%s.txt" % how.replace(" ", "-"))
    with open(sample, "w") as f:
        f.write("a note\n")
    term = Terminal([os.path.join(build, "KrFiler2"), "encrypttoself", sample],
                    env if asks_address else dict(env, KR_BROWSER_USER=USER))
    try:
        for _ in range(6):
            title, block = term.dialog()
            if title == "Authenticate in Web Browser":
                break
            if title != "Select Default Email Identity":
                term.fail("a dialog no person expects here: " + title)
            term.type("" if 'text: "%s"' % USER in block else USER)
        else:
            term.fail("no \"Authenticate in Web Browser\"")
        since = len(term.screen)
        typed_ahead(term, (USER if asks_address else password).encode() + b"\n", how, password)
        answer_what_waits(term, password)
        judge(term, password, since)
        said = NOT_TAKEN in term.screen[since:]
        status = to_the_end(term)
        judge(term, password, since)
        if status != 0:
            term.fail("KrFiler2 ended with status %d" % status)
        print("\nsign_in_person: filer, typed %s: nothing shown, %s" % (how, fate(term, since, said)))
    finally:
        term.close()


def manager(build, env, password):
    term = Terminal([os.path.join(build, "KrManager2"), "newenrollment"], env)
    try:
        term.dialog()
        term.type("")  # Next
        _, block = term.dialog()
        field = re.search(r"^  (\d+)\) .*mail address.*text: ", block, re.M)
        if not field:
            term.fail("no address field")
        term.type(field.group(1))
        term.prompt("new text for ")
        term.type(USER)
        term.dialog()
        term.type("")  # Next: the enrolment starts
        if not term.read_until(lambda s: 'Enter: "Launch"' in s and s.endswith("\n> ")):
            term.fail("no Launch")
        since = len(term.screen)
        typed_ahead(term, USER.encode() + b"\n" + password.encode() + b"\n", "key by key", password)
        answer_what_waits(term, password)
        judge(term, password, since)
        said = NOT_TAKEN in term.screen[since:]
        status = term.end()
        judge(term, password, since)
        if "Your key for %s has been stored successfully." % USER not in term.screen:
            term.fail("the key was not stored")
        if status != 0:
            term.fail("the manager ended with status %d" % status)
        print("\nsign_in_person: manager, address and password typed at Launch: nothing shown, %s" %
              fate(term, since, said))
    finally:
        term.close()


def main():
    build = os.path.abspath(sys.argv[1])
    row = sys.argv[2] if len(sys.argv) > 2 else ""
    if row not in ROWS and row != "manager":
        raise SystemExit("usage: sign_in_person.py BUILD {%s|manager} [--slow]" % "|".join(ROWS))
    slow = "--slow" in sys.argv[3:]
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    with tempfile.TemporaryDirectory(prefix="kr-sign-in-person-") as work:
        os.chmod(work, 0o700)
        password = "".join(secrets.choice(ALPHABET) for _ in range(18))
        if row == "filer-c-first":
            password = secrets.choice("cC") + password[1:]
        users = os.path.join(work, "users")
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("%s:%s\n" % (USER, password))
        env_file = os.path.join(work, "district.env")
        argv = [os.path.join(build, "testing", "district", "kr-district"), "serve", "--state",
                os.path.join(work, "district"), "--district", DISTRICT, "--users", users, "--env-file", env_file]
        if slow:
            argv += ["--sign-in-delay", "1000"]
        with open(os.path.join(work, "district.log"), "w") as log:
            district = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith(("KR_UI_", "KR_BROWSER_"))}
        roots = []
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(env_file) and os.path.getsize(env_file) > 0):
                if district.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("sign_in_person: the district did not start")
                time.sleep(0.05)
            with open(env_file) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key:
                        env[key] = value
            # A root of its own: a sign-in that went through leaves an identity.
            root = os.path.join(work, "root")
            os.mkdir(root, 0o700)
            roots.append(root)
            here = dict(env, KR_PLATFORM_ROOT=root)
            for step in ([os.path.join(build, "kr-install"), "--district", DISTRICT],
                         [os.path.join(build, "kr-browser"), "--register"]):
                subprocess.run(step, env=here, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            if row == "manager":
                manager(build, here, password)
            else:
                filer(build, here, work, password, *ROWS[row])
        finally:
            for root in roots:
                stop_root(build, root, dict(env, KR_PLATFORM_ROOT=root))
            district.terminate()
            district.wait(timeout=60)
            reap()
    print("\nsign_in_person: %s: answers typed ahead of the sign-in's prompts never showed%s" %
          (row, ", the key server a second late" if slow else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
