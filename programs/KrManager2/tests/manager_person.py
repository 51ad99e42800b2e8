#!/usr/bin/env python3
"""The encryption manager on a terminal, answered through a pseudo-terminal by a person who reads only
the screen, against a local district of one user.

Usage: manager_person.py BUILD

1. `KrManager2 newenrollment` cancelled while it enrols, ten times: the address, Next, and "c" at
   the wait the enrolment shows (esc on the form's page where the enrolment was quicker than the
   person); once more answered from a file whose end comes after Next. Each time the manager must
   end with status 3, a cancel, never killed by a signal (its enrolment, still talking to the key
   server, is stopped before the process ends).
2. `KrManager2 newenrollment`: the wizard's first page, the address, Next; the page the district's
   answer brings (the online form) is launched; the browser it starts asks on the same terminal for
   the address and the password (which must never show); after "stored successfully" the manager
   must end by itself with status 0 (a new identity in the store).
3. `KrManager2 newenrollment` again: no wizard for a user with an identity; a line says so, and the
   status is 1, as nothing was added.
4. `KrManager2 enrollments`: the main sheet shows the new identity with its keys. Meanwhile, on a
   second terminal, `KrManager2 about` and `KrManager2 newenrollment` each say in a line that the
   request was handed to the manager already running and end with status 1, while the About page
   and then the wizard open on the first terminal (the wizard is closed with esc). The person
   switches to the SafeList page, types an address, presses Add, answers the box that says it was
   added, closes the sheet with esc, and the manager must end by itself with status 0.
Every process started (the district, the manager, the browser and the background agent the session
starts) is ended and waited for before the folder goes.
"""
import ctypes
import os
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "person"))
from person_terminal import PersonTerminal  # noqa: E402
from person_root import reap, stop_root  # noqa: E402

TIMEOUT = 240  # seconds for each run (a sanitizer build is slow)
DISTRICT = "example.test"
USER = "carol@" + DISTRICT


class Terminal(PersonTerminal):
    def __init__(self, argv, env):
        super().__init__(argv, env, TIMEOUT, "manager_person")

    def prompt(self, what="> ", shows=""):
        """Waits for a prompt whose last line starts with `what`, under a dialog that shows `shows`;
        the dialog printed above it."""
        def waiting(s):
            last = s.rsplit("\n", 1)[-1]
            # The browser's prompt may follow the "> " of the dialog it was started from, printed
            # once more while its button's action ran.
            if what != "> " and last.startswith("> " + what):
                last = last[2:]
            if not (last.startswith(what) and last.endswith(": " if what != "> " else "> ")):
                return False
            return shows in Dialog(s).text
        if not self.read_until(waiting):
            self.fail("the program ended before asking " + repr(what) + " under " + repr(shows))
        return Dialog(self.screen[self.mark:])

    def end(self):
        """The program's exit status, once it ended by itself."""
        self.mark = len(self.screen)
        self.read_until(lambda s: self.process.poll() is not None)
        return self.process.wait(timeout=60)


class Dialog:
    """The last dialog printed."""

    def __init__(self, screen):
        start = screen.rfind("\n== ")
        block = screen[start + 1:] if start >= 0 else screen
        self.lines = block.split("\n")
        self.title = self.lines[0]
        self.text = block
        self.controls = {}  # number -> (line, items)
        current = None
        for line in self.lines[1:]:
            m = re.match(r"^  (\d+)\) (.*)$", line)
            if m:
                current = int(m.group(1))
                self.controls[current] = (m.group(2), [])
            elif current is not None and re.match(r"^       [ *]\d+\. ", line):
                self.controls[current][1].append(line[line.index(". ") + 2:])

    def number(self, pattern):
        for n, (line, _) in self.controls.items():
            if re.search(pattern, line):
                return n
        raise SystemExit("manager_person: no control like %r in:\n%s" % (pattern, self.text))

    def items(self, n):
        return self.controls[n][1]


def enrol(build, env, password):
    term = Terminal([os.path.join(build, "KrManager2"), "newenrollment"], env)
    try:
        # Next: the page stays while the district is asked, and its answer brings the form's page.
        type_address(term)
        d = term.prompt(shows='Enter: "Launch"')
        if "https://keys." + DISTRICT not in d.text:
            term.fail("the form's page does not name the district's form")
        term.type("")  # Launch: the browser signs in on this terminal
        term.prompt("E-mail address to sign in with")
        term.type(USER)
        term.prompt("Password of " + USER)
        term.type(password)
        status = term.end()
        if "Your key for %s has been stored successfully." % USER not in term.screen:
            term.fail("the key was not stored")
        if status != 0:
            term.fail("the manager ended with status %d after the key was stored" % status)
        if password in term.screen:
            term.fail("the password typed showed on the screen")
    finally:
        term.close()


def type_address(term):
    """From the wizard's first page to Next on the address page."""
    d = term.prompt()
    if "Welcome" not in d.text:
        term.fail("the wizard did not open on its first page")
    term.type("")  # Next
    d = term.prompt()
    field = d.number(r"mail address.*text: ")
    term.type(str(field))
    term.prompt("new text for ")
    term.type(USER)
    d = term.prompt()
    if USER not in d.controls[field][0]:
        term.fail("the address did not go into its field")
    term.type("")  # Next: the enrolment starts


def cancelled(term, what):
    """The status of a manager that must end as cancelled, never by a signal."""
    status = term.end()
    if status < 0:
        term.fail("the manager was killed by signal %d after %s" % (-status, what))
    if status != 3:
        term.fail("the manager ended with status %d after %s" % (status, what))


def cancel_enrolment(build, env, work):
    at_wait = 0
    for _ in range(10):
        term = Terminal([os.path.join(build, "KrManager2"), "newenrollment"], env)
        try:
            type_address(term)
            # The wait shows while the district is asked and the keys fetched; a quick enrolment may
            # bring the form's page before the person reads it.
            term.read_until(lambda s: "(waiting; c then Enter" in s or 'Enter: "Launch"' in s)
            if 'Enter: "Launch"' in term.screen[term.mark:]:
                term.prompt(shows='Enter: "Launch"')
                term.type("esc")
            else:
                term.type("c")
                at_wait += 1
            cancelled(term, "the enrolment was cancelled")
        finally:
            term.close()
    if at_wait == 0:
        raise SystemExit("manager_person: no enrolment was still running when it was cancelled")
    # From an answers file that ends after Next: the next prompt is left as cancelled.
    answers = os.path.join(work, "answers")
    with open(answers, "w") as f:
        f.write("\n4\n%s\n\n" % USER)
    term = Terminal([os.path.join(build, "KrManager2"), "newenrollment"], dict(env, KR_UI_ANSWERS=answers))
    try:
        cancelled(term, "its answers ended")
    finally:
        term.close()


def existing(build, env):
    term = Terminal([os.path.join(build, "KrManager2"), "newenrollment"], env)
    try:
        status = term.end()
        if "This user already has an identity, so the enrollment wizard was not opened." not in term.screen:
            term.fail("nothing said why no wizard was opened")
        if "\n== " in "\n" + term.screen:
            term.fail("a window was shown")
        if status != 1:
            term.fail("the manager ended with status %d where it added nothing" % status)
    finally:
        term.close()


def hand_over(build, env, term):
    """`about` and `newenrollment` on a second terminal, handed to the manager on `term`."""
    for word, shows in (("about", "Version v"), ("newenrollment", "Add an Identity")):
        other = Terminal([os.path.join(build, "KrManager2"), word], env)
        try:
            status = other.end()
            if "the request was handed to it, and its window opens where it runs." not in other.screen:
                other.fail("%s did not say it was handed to the manager running" % word)
            if status != 1:
                other.fail("%s handed over ended with status %d" % (word, status))
        finally:
            other.close()
        term.prompt(shows=shows)
    term.type("esc")  # the wizard closes; the sheet is asked again


def sheet(build, env):
    term = Terminal([os.path.join(build, "KrManager2"), "enrollments"], env)
    try:
        d = term.prompt()
        tabs = d.number(r"^tabs:")
        rows = d.items(d.number(r"^list view:"))
        if not any(row.startswith(USER + " | ") and "remaining" in row for row in rows):
            term.fail("the Identities page does not show the new identity with its keys")
        hand_over(build, env, term)
        d = term.prompt(shows="tabs:")
        tabs = d.number(r"^tabs:")
        term.type(str(tabs))
        term.prompt("item number for ")
        term.type(str(d.items(tabs).index("SafeList") + 1))
        d = term.prompt()
        if not re.search(r"\*\d+\. SafeList", d.text):
            term.fail("the SafeList page was not selected")
        field = d.number(r"^Type addresses.*text: ")
        term.type(str(field))
        term.prompt("new text for ")
        term.type("dave@" + DISTRICT)
        d = term.prompt()
        term.type(str(d.number(r"^\[A\]dd$")))
        d = term.prompt()
        if "Entries added successfully." not in d.text:
            term.fail("adding to the safe list was not told")
        term.type("")  # OK
        d = term.prompt(shows="SafeList Entries (1)")
        if not any("dave@" + DISTRICT in item for item in d.items(d.number(r"^list:"))):
            term.fail("the safe list does not show the address added")
        term.type("esc")  # Cancel: the sheet closes, and with it the manager
        status = term.end()
        if status != 0:
            term.fail("the manager ended with status %d after its sheet was closed" % status)
    finally:
        term.close()


def main():
    build = os.path.abspath(sys.argv[1])
    # What the programs start and leave (the session's background agent outlives the manager) comes
    # to this process when its parent ends, so that it is waited for here and never left unreaped.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    with tempfile.TemporaryDirectory(prefix="kr-manager-person-") as work:
        os.chmod(work, 0o700)
        password = secrets.token_urlsafe(18)
        users = os.path.join(work, "users")
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("%s:%s\n" % (USER, password))
        env_file = os.path.join(work, "district.env")
        root = os.path.join(work, "carol")
        with open(os.path.join(work, "district.log"), "w") as log:
            district = subprocess.Popen([os.path.join(build, "testing", "district", "kr-district"), "serve",
                                         "--state", os.path.join(work, "district"), "--district", DISTRICT,
                                         "--users", users, "--env-file", env_file],
                                        stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith(("KR_UI_", "KR_BROWSER_"))}
        env["KR_PLATFORM_ROOT"] = root
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(env_file) and os.path.getsize(env_file) > 0):
                if district.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("manager_person: the district did not start")
                time.sleep(0.05)
            with open(env_file) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key:
                        env[key] = value
            os.mkdir(root, 0o700)
            for argv in ([os.path.join(build, "kr-install"), "--district", DISTRICT],
                         [os.path.join(build, "kr-browser"), "--register"]):
                subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            cancel_enrolment(build, env, work)
            enrol(build, env, password)
            existing(build, env)
            sheet(build, env)
        finally:
            stop_root(build, root, env)
            district.terminate()
            district.wait(timeout=60)
            reap()
    print("\nmanager_person: enrolments cancelled, enrolled on the terminal to the end, told why no wizard "
          "and where requests went, and the sheet's pages shown and answered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
