"""What the scripted persons share of a platform root: ending what still runs there."""

import os
import signal
import subprocess
import sys
import time


def reap():
    """Waits for every process that was left to this one (see the caller's main)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_root(build, root, env):
    """Ends what still runs in the platform root: the agent by its own stop command (its launch of the
    file program only journaled), then anything else of the root, each waited for."""
    subprocess.run([os.path.join(build, "KrAgent"), "stop"], env=dict(env, KR_LAUNCH_JOURNAL="shell"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    mark = ("KR_PLATFORM_ROOT=" + root).encode()
    for _ in range(200):
        left = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            left.append(int(pid))
        if not left:
            return
        reap()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)
    raise SystemExit(os.path.basename(sys.argv[0]) + ": processes of the root would not end")
