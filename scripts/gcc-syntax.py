#!/usr/bin/env python3
"""Checks that the developer build compiles with gcc, without building it: every translation unit
of the dev preset's compile commands is compiled with -fsyntax-only and its warnings as errors.

The sanitizer build compiles the tree with clang and the release build compiles only a few
programs with gcc, so a construct that gcc refuses (or warns about) elsewhere would otherwise land
unseen. The release build's sources are checked too: it compiles them with other flags (NDEBUG,
optimised), and without refusing a warning. Usage: scripts/gcc-syntax.py BUILD_DIR [-j JOBS]
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def syntax_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        # The object and its dependency file are not made; their folders may not exist yet.
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(arg)
    return out + ["-fsyntax-only", "-Werror"]


def check(entry):
    result = subprocess.run(syntax_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    options = parser.parse_args()
    with open(os.path.join(options.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for source, status, errors in pool.map(check, entries):
            if status != 0:
                failed.append(source)
                sys.stdout.write(errors)
    print(f"gcc syntax check: {len(entries) - len(failed)} of {len(entries)} translation units compile")
    for source in failed:
        print(f"  refused: {source}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
