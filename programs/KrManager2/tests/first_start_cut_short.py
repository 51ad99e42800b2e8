#!/usr/bin/env python3
"""A first start of the encryption manager on a terminal that is cut short is still a first start.

Usage: first_start_cut_short.py BUILD

In a fresh platform root each (installed for a local district of one user, which the session asks
for its policy), `KrManager2` with no word is left at its wizard:
1. Ctrl-C at the welcome page;
2. Ctrl-C at the address page (after Next);
3. the terminal closed at the welcome page (the manager hung up);
4. esc at the address page (a cancel the wizard sees).
Each time the next plain `KrManager2` in that root must show the wizard's welcome page again, not the
main sheet (nothing was added, so the first setup is not done). It is left with esc. Every process
of the roots is ended and waited for before the folder goes.
"""
import ctypes
import os
import signal
import secrets
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "person"))
from person_terminal import PersonTerminal  # noqa: E402
from person_root import reap, stop_root  # noqa: E402

TIMEOUT = 120  # seconds for each run (a sanitizer build is slow)
DISTRICT = "example.test"


class Terminal(PersonTerminal):
    def __init__(self, build, env):
        super().__init__([os.path.join(build, "KrManager2")], env, TIMEOUT, "first_start_cut_short")

    def page(self, shows):
        """Waits for a prompt under a window that shows `shows`; the window printed last."""
        def asked(s):
            start = ("\n" + s).rfind("\n== ")
            return s.endswith("> ") and start >= 0 and shows in s[start:]
        if not self.read_until(asked):
            self.fail("the manager ended before asking under %r" % shows)
        return ("\n" + self.screen).rsplit("\n== ", 1)[-1]

    def ended(self):
        """The manager's end: its status (negative: the signal that ended it)."""
        try:
            return self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the manager did not end")


def cut_short(build, env, how):
    term = Terminal(build, env)
    try:
        term.page("Welcome")
        if how in ("interrupt at the address page", "esc at the address page"):
            term.type("")  # Next
            term.page("mail address")
        if how == "esc at the address page":
            term.type("esc")
        elif how == "the terminal closed at the welcome page":
            os.close(term.master)
            term.master = os.open("/dev/null", os.O_RDONLY)  # closed again by close()
        else:
            os.write(term.master, b"\x03")
        status = term.ended()
        if how.startswith("interrupt") and status != -signal.SIGINT and status != 128 + signal.SIGINT:
            term.fail("Ctrl-C ended the manager with status %d" % status)
    finally:
        term.close()


def next_start(build, env, how):
    term = Terminal(build, env)
    try:
        shown = term.page("")
        if "Welcome" not in shown:
            term.fail("after %s the next start shows no wizard but:\n%s" % (how, shown))
        term.type("esc")
        term.ended()
    finally:
        term.close()


def main():
    build = os.path.abspath(sys.argv[1])
    # What the manager's session starts (its background agent) comes to this process when its parent
    # ends, so that it is waited for here.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    rows = ["interrupt at the welcome page", "interrupt at the address page",
            "the terminal closed at the welcome page", "esc at the address page"]
    with tempfile.TemporaryDirectory(prefix="kr-first-start-") as work:
        os.chmod(work, 0o700)
        base = {k: v for k, v in os.environ.items()
                if not k.lower().endswith("_proxy") and not k.startswith(("KR_UI_", "KR_BROWSER_"))}
        base.update(TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8", HOME=work)
        users = os.path.join(work, "users")
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("carol@%s:%s\n" % (DISTRICT, secrets.token_urlsafe(18)))
        env_file = os.path.join(work, "district.env")
        with open(os.path.join(work, "district.log"), "w") as log:
            district = subprocess.Popen([os.path.join(build, "testing", "district", "kr-district"), "serve",
                                         "--state", os.path.join(work, "district"), "--district", DISTRICT,
                                         "--users", users, "--env-file", env_file],
                                        stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(env_file) and os.path.getsize(env_file) > 0):
                if district.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("first_start_cut_short: the district did not start")
                time.sleep(0.05)
            with open(env_file) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key:
                        base[key] = value
            run_rows(build, base, work, rows)
        finally:
            district.terminate()
            district.wait(timeout=60)
            reap()
    return 0


def run_rows(build, base, work, rows):
    for i, how in enumerate(rows):
        root = os.path.join(work, "root%d" % i)
        os.mkdir(root, 0o700)
        env = dict(base, KR_PLATFORM_ROOT=root)
        try:
            subprocess.run([os.path.join(build, "kr-install"), "--district", DISTRICT], env=env, check=True,
                           stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            cut_short(build, env, how)
            next_start(build, env, how)
            print("\nfirst_start_cut_short: %s: the next start shows the wizard again" % how)
        finally:
            stop_root(build, root, env)
            reap()


if __name__ == "__main__":
    sys.exit(main())
