#!/usr/bin/env python3
"""The README's main job run interactively through a pseudo-terminal, answered by a scripted person
who reads only the screen: at each prompt it finds the dialog's title and what each answer does,
and picks its answer from them, with no knowledge of the order in which the dialogs come.

Usage: main_job_person.py MAIN_JOB BUILD [--interrupt-at-password | --give-up-at-password | --stop-at-password]

Plain run: the job must end "equal" with exit 0, every dialog prompt must show the dialog's title
and its answers line, and nothing may appear in the folder the job was started from.
The password prompt must say how to leave it, and no password typed may ever appear on the screen:
the first is typed as soon as the sign-in holds the terminal (a line at a time, the echo off),
whether its prompt shows yet or not, after keys typed ahead of it with the answer that starts the
sign-in: what was typed before the prompt asked goes to no prompt, the typed-ahead keys and the
password together (else the key server refuses the sign-in), a line says so, and the person types
the password again once the prompt asks; the second as soon as its prompt shows.
With --interrupt-at-password: Ctrl-C as soon as the first password prompt shows; the prompt's line
must be ended and the terminal's settings after the job has ended must equal those before.
With --give-up-at-password: an empty line at the first password prompt, which must send nothing and
say how to leave the wait; the person leaves it and every dialog after it, and the job must end
telling that protecting was cancelled (exit status 3).
With --stop-at-password: the job is started from an interactive shell with job control; Ctrl-Z as
soon as the first password prompt shows stops it, and `fg` continues it: the prompt must be shown
again with the echo off, and the password typed then must not appear on the screen (the job ends
"equal" as in the plain run).
"""
import os
import re
import sys
import tempfile
import termios
import time

TIMEOUT = 240  # seconds for the whole job (a sanitizer build is slow)
TYPED_AHEAD = b"typed-ahead"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "person"))
from person_terminal import PersonTerminal  # noqa: E402


SHELL_PROMPT = "shell$ "


def processes_now():
    """(state, parent, process group) of each process running now, as /proc tells them."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        yield fields[0], fields[1], fields[2]


class Terminal(PersonTerminal):
    def __init__(self, argv, cwd, extra_env=None):
        env = dict(os.environ)
        env.pop("KR_UI_ANSWERS", None)
        env.pop("KR_BROWSER_PASSWORD_FILE", None)
        env.pop("KR_BROWSER_USER", None)
        env.update(extra_env or {})
        super().__init__(argv, env, TIMEOUT, "main_job_person", cwd)

    def job_stopped(self):
        """Whether every process of the job the shell started is stopped. The shell says "Stopped" once
        the job's first process has stopped; another of its processes, blocked in a read of the
        terminal and not yet run since the stop, would take what is typed next from the shell (as it
        would from any program's read), so a person types `fg` a moment later, never at once."""
        shell = str(self.process.pid)
        processes = list(processes_now())
        groups = {group for _, parent, group in processes if parent == shell and group != shell}
        return bool(groups) and all(state in "TtZX" for state, _, group in processes if group in groups)

    def echoing(self):
        return bool(self.state()[3] & termios.ECHO)

    def reads_a_secret_line(self):
        """Whether a program reads a line from the terminal with the echo off (a password prompt's
        mode; the dialogs of the job hand over each key, with the echo theirs)."""
        lflag = self.state()[3]
        return bool(lflag & termios.ICANON) and not lflag & termios.ECHO

    def sign_in_before_the_prompt(self, password):
        """Presses Enter at the dialog that starts the sign-in with keys typed ahead of the password
        prompt in the same write, so that they reach the terminal before the sign-in can start, and
        types the password as soon as the sign-in holds the terminal, without waiting for its prompt.
        The sign-in holds it until the password's line is read: this waits on no timing."""
        self.mark = len(self.screen)
        os.write(self.master, b"\n" + TYPED_AHEAD)
        while not self.reads_a_secret_line():
            if time.monotonic() > self.deadline or self.process.poll() is not None:
                raise SystemExit("main_job_person: the sign-in never held the terminal for its password; the "
                                 "screen ends with:\n" + self.screen[-2000:])
            self.look(0.01)
        os.write(self.master, password.encode() + b"\n")


def prompt_waiting(screen):
    """Whether the screen ends at a prompt that waits for a line."""
    if not screen:
        return False
    last = screen.rsplit("\n", 1)[-1]
    return (last == "> " or last.startswith("item number for ") and last.endswith(": ")
            or last.startswith("new text for ") and last.endswith(": ")
            or last.startswith("text for ") and last.endswith(": ")
            or last.startswith("Password") and last.endswith(": ")
            or last.startswith("E-mail address to sign in with") and last.endswith(": "))


class Dialog:
    """The last dialog printed on the screen."""

    def __init__(self, screen):
        start = screen.rfind("\n== ")
        block = screen[start + 1:] if start >= 0 else screen
        lines = block.split("\n")
        self.title = lines[0][3:-3] if lines[0].startswith("== ") and lines[0].endswith(" ==") else None
        self.texts, self.controls, self.answers = [], [], None
        current = None
        for line in lines[1:]:
            m = re.match(r"^  (\d+)\) (.*)$", line)
            if m:
                current = {"number": int(m.group(1)), "line": m.group(2), "items": [], "text": None}
                self.controls.append(current)
            elif current is not None and re.match(r"^       [ *]\d+\. ", line):
                current["items"].append((line[7] == "*", line[line.index(". ") + 2:]))
            elif current is not None and line.startswith("       text: "):
                current["text"] = line[len("       text: "):].strip('"')
            elif line.startswith("answers:") or line.startswith("(waiting;"):
                self.answers = line
            elif line and not line.startswith("> ") and current is None:
                self.texts.append(line)

    def button(self, *words):
        """The number of the enabled button whose label starts with one of the words."""
        for c in self.controls:
            label = c["line"].replace("[", "").replace("]", "")
            if "(disabled)" in label or re.search(r"(text|password|combo|list|list view|tabs): ?", label) \
                    or label.startswith(("x ", "  ")):
                continue
            for w in words:
                if label.lower().startswith(w.lower()):
                    return c["number"]
        return None

    def enter_means(self):
        m = re.search(r'Enter: "([^"]*)"', self.answers or "")
        return m.group(1) if m else None


def person(argv, cwd, interrupt, give_up, stop):
    if stop:
        # A shell with job control, as a person has, which starts the job.
        term = Terminal(["bash", "--norc", "--noprofile", "-i"], cwd, {"PS1": SHELL_PROMPT, "HISTFILE": "/dev/null"})
        term.read_until(lambda s: s.endswith(SHELL_PROMPT))
        term.type(" ".join("'%s'" % a for a in argv))
    else:
        term = Terminal(argv, cwd)
    stopped = False
    leaving = False   # the person has given up: every dialog is left
    actor = None      # who the job says acts now
    recipient = None  # for whom the file is protected
    passwords = {}    # address -> file, as the job's lines say
    typed = []        # the passwords typed
    early = set()     # the addresses whose password was typed before its prompt showed
    prompts = 0
    refused = "did not accept the sign-in"
    job_over = lambda s: stop and re.search(r"main-job: .*\n(.*\n)*.*" + re.escape(SHELL_PROMPT) + "$", s) is not None
    while term.read_until(lambda s: prompt_waiting(s) or refused in s or job_over(s)):
        screen = term.screen
        if job_over(screen[term.mark:]):
            term.type("exit")
            term.read_until(lambda s: False)
            break
        if refused in screen[term.mark:]:
            # Every password this person types is the right one.
            raise SystemExit("main_job_person: the key server refused the password typed:\n" + screen[-2000:])
        for m in re.finditer(r"password of (\S+), it is the first line of\s+(\S+)", screen):
            passwords[m.group(1)] = m.group(2).rstrip(";,")
        for m in re.finditer(r"the password of (\S+) is in (\S+?)\.?\n", screen):
            passwords[m.group(1)] = m.group(2)
        for m in re.finditer(r"main-job: (\S+) protects \S+ for (\S+)", screen):
            actor, recipient = m.group(1), m.group(2)
        for m in re.finditer(r"main-job: (\S+) opens ", screen):
            actor = m.group(1)
        last = screen.rsplit("\n", 1)[-1]
        prompts += 1
        if last.startswith("Password"):
            # The wait behind it says "c then Enter": the prompt itself must say how to leave it.
            if "gives up" not in last:
                raise SystemExit("main_job_person: the password prompt does not say how to leave it:\n" + last)
            if interrupt:
                prompt_end = len(term.screen)
                os.write(term.master, b"\x03")
                term.read_until(lambda s: False)
                term.process.wait(timeout=60)
                if term.screen[prompt_end:prompt_end + 1] != "\n":
                    raise SystemExit("main_job_person: the interrupted prompt's line was not ended: %r" %
                                     term.screen[prompt_end:prompt_end + 200])
                after = term.state()
                if after != term.before:
                    raise SystemExit("main_job_person: the terminal's settings changed: %r -> %r" %
                                     (term.before, after))
                print("main_job_person: the terminal was given back as it was")
                return 0
            if stop and not stopped:
                stopped = True
                prompt_shown = len(term.screen)
                os.write(term.master, b"\x1a")  # Ctrl-Z
                term.read_until(lambda s: s.endswith(SHELL_PROMPT))
                if "Stopped" not in term.screen[prompt_shown:]:
                    raise SystemExit("main_job_person: Ctrl-Z did not stop the job:\n" + term.screen[-2000:])
                while not term.job_stopped():
                    if time.monotonic() > term.deadline:
                        raise SystemExit("main_job_person: the job never stopped whole")
                    time.sleep(0.05)
                term.type("fg")
                term.read_until(lambda s: prompt_waiting(s) and s.rsplit("\n", 1)[-1].startswith("Password"))
                if not term.reads_a_secret_line():
                    raise SystemExit("main_job_person: after fg the password prompt reads with the echo on")
                continue
            if give_up:
                term.type("")
                term.read_until(lambda s: "sign-in given up" in s or "main-job:" in s)
                if "nothing was sent" not in term.screen[term.mark:] or "type c and Enter" not in term.screen[term.mark:]:
                    raise SystemExit("main_job_person: giving up the sign-in was not told:\n" + term.screen[-2000:])
                term.type("c")
                leaving = True
                continue
            who = re.match(r"Password of (\S+)", last)
            if not who or who.group(1) not in passwords:
                raise SystemExit("main_job_person: the password prompt names nobody whose file the job named:\n" +
                                 screen[-2000:])
            if who.group(1) in early and "not taken" not in screen[term.mark:]:
                term.mark = len(term.screen)  # typed already, after the prompt asked: it reads it
                continue
            password = read_password(passwords[who.group(1)])
            typed.append(password)
            term.type(password)
            continue
        dialog = Dialog(screen)
        if not dialog.title or not dialog.answers:
            raise SystemExit("main_job_person: a prompt without the dialog's title and answers:\n" + screen[-2000:])
        if leaving:
            term.type("esc")
            continue
        if last.startswith("item number for "):
            # The list holds the item wanted: the actor's own identity.
            for c in dialog.controls:
                for i, (_, item) in enumerate(c["items"]):
                    if actor and actor.lower() in item.lower():
                        term.type(str(i + 1))
                        break
                else:
                    continue
                break
            else:
                raise SystemExit("main_job_person: no item for " + str(actor) + ":\n" + screen[-2000:])
            continue
        answer = choose(dialog, actor, recipient)
        if answer is None:
            raise SystemExit("main_job_person: nothing on the screen says what to answer:\n" + screen[-3000:])
        starts_sign_in = answer == "" and (dialog.enter_means() or "").startswith("Authenticate")
        if starts_sign_in and not interrupt and not give_up and not stop and not early and actor in passwords:
            password = read_password(passwords[actor])
            typed.append(password)
            early.add(actor)
            term.sign_in_before_the_prompt(password)
            continue
        term.type(answer)
    status = term.process.wait(timeout=60)
    if stop:
        if not stopped or "main-job: equal:" not in term.screen:
            raise SystemExit("main_job_person: the stopped job did not end \"equal\"")
        for password in typed:
            if password in term.screen:
                raise SystemExit("main_job_person: a password typed after fg appeared on the screen")
        print("main_job_person: stopped at the password prompt and continued, nothing shown")
        return 0
    if give_up:
        if status == 0 or "protecting cancelled (KrFiler2 exit status 3)" not in term.screen:
            raise SystemExit("main_job_person: the given-up job did not end as cancelled (status %d)" % status)
        print("main_job_person: the sign-in was given up and the job ended as cancelled")
        return 0
    if status != 0 or "main-job: equal:" not in term.screen:
        raise SystemExit("main_job_person: the job ended with status %d without \"equal\"" % status)
    if not early or len(typed) < 2:
        raise SystemExit("main_job_person: the job did not ask for two passwords, the first typed before its prompt")
    for password in typed:
        if password in term.screen:
            raise SystemExit("main_job_person: a password typed appeared on the screen")
    print("main_job_person: %d prompts answered from the screen" % prompts)
    return 0


def read_password(file):
    with open(file) as f:
        return f.readline().strip()


def choose(d, actor, recipient):
    """The answer a person gives to dialog d, from what it shows."""
    add = d.button("Add")
    # A list of who may open the file, with a field to add people: the recipient goes in first.
    if add is not None and recipient:
        listed = any(recipient.lower() in item.lower() for c in d.controls for _, item in c["items"])
        if not listed:
            field = next((c for c in d.controls if c["text"] is not None), None)
            if field is not None and field["text"].lower() != recipient.lower():
                return recipient
            return str(add)
    # A list of identities that holds the actor's, not chosen yet: choose it.
    if add is None:
        for c in d.controls:
            if c["items"] and actor and any(actor.lower() in item.lower() for _, item in c["items"]):
                chosen = [item for sel, item in c["items"] if sel]
                if not any(actor.lower() in item.lower() for item in chosen):
                    return str(c["number"])
    # An empty field for an e-mail address: the actor's own.
    m = re.search(r'other text: into "([^"]*)"', d.answers)
    if m and add is None and ("mail" in m.group(1).lower() or "address" in m.group(1).lower()):
        for c in d.controls:
            if 'text: ""' in c["line"] and actor:
                return actor
    # The button that finishes what the dialog asks: Enter when Enter presses it.
    enter = d.enter_means() or ""
    for word in ("Encrypt", "Save", "Use", "Proceed", "Authenticate", "OK"):
        if enter.lower().startswith(word.lower()):
            return ""
        number = d.button(word)
        if number is not None:
            return str(number)
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    interrupt = "--interrupt-at-password" in sys.argv
    give_up = "--give-up-at-password" in sys.argv
    stop = "--stop-at-password" in sys.argv
    main_job, build = args[0], args[1]
    with tempfile.TemporaryDirectory() as started_in:
        status = person(["bash", main_job, "--build", build], started_in, interrupt, give_up, stop)
        left = os.listdir(started_in)
        if left:
            raise SystemExit("main_job_person: the job wrote into the folder it was started from: %r" % left)
    return status


if __name__ == "__main__":
    sys.exit(main())
