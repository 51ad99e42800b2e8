"""A program on a pseudo-terminal of its own, as a person's terminal: what it writes is read as the
screen (and copied to the test's output, the transcript of what the person saw), and the person types
lines at it. Shared by the scripted persons of the end-to-end tests."""
import fcntl
import os
import select
import subprocess
import sys
import termios
import time


class PersonTerminal:
    def __init__(self, argv, env, timeout, who, cwd=None):
        self.master, self.slave = os.openpty()
        # The terminal as a person has it: echo on, lines, signals from the keyboard.
        self.before = termios.tcgetattr(self.slave)

        def controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(argv, stdin=self.slave, stdout=self.slave, stderr=self.slave, cwd=cwd,
                                        env=env, preexec_fn=controlling, close_fds=True)
        self.who = who
        self.screen = ""
        self.mark = 0  # where the screen stood when the last answer was typed
        self.deadline = time.monotonic() + timeout

    def fail(self, why):
        raise SystemExit(self.who + ": " + why + "; the screen ends with:\n" + self.screen[-3000:])

    def state(self):
        return termios.tcgetattr(self.slave)

    def look(self, wait):
        """Reads what comes to the screen within wait seconds; whether anything came."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            return False
        text = data.decode("utf-8", "replace").replace("\r", "")
        self.screen += text
        sys.stdout.write(text)
        sys.stdout.flush()
        return True

    def read_until(self, done):
        """Reads the screen until done(what came since the last answer) holds; once the program has
        ended, whether it holds with everything it wrote."""
        while not done(self.screen[self.mark:]):
            left = self.deadline - time.monotonic()
            if left <= 0:
                self.fail("timed out")
            if self.look(min(left, 0.5)):
                continue
            if self.process.poll() is not None:
                while self.look(0):
                    pass
                return done(self.screen[self.mark:])
        return True

    def type(self, text):
        self.mark = len(self.screen)
        os.write(self.master, text.encode() + b"\n")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=60)
        os.close(self.master)
        os.close(self.slave)
