#!/usr/bin/env python3
"""Checks that the developer build compiles with gcc, without building it: every translation unit
of the dev preset's compile commands is compiled with -fsyntax-only and its warnings as errors,
but those that a target of a gcc build named by --built is made of (it compiled them already).

The sanitizer build compiles the tree with clang and the release build compiles only a few
programs with gcc, so a construct that gcc refuses (or warns about) elsewhere would otherwise land
unseen. Usage: scripts/gcc-syntax.py BUILD_DIR [--built OTHER_BUILD_DIR TARGET] [-j JOBS]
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


def compiled_in(build_dir, target):
    """The sources whose objects `target` of the build in build_dir is made of (up to date once
    that target is built)."""
    build_dir = os.path.abspath(build_dir)
    listed = subprocess.run(["ninja", "-C", build_dir, "-t", "inputs", target], capture_output=True, text=True,
                            check=True).stdout.split()
    objects = {os.path.normpath(os.path.join(build_dir, path)) for path in listed if path.endswith(".o")}
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    made = set()
    for entry in entries:
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        if "-o" in args and os.path.normpath(os.path.join(entry["directory"], args[args.index("-o") + 1])) in objects:
            made.add(entry["file"])
    return made


def check(entry):
    result = subprocess.run(syntax_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], result.returncode, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--built", nargs=2, metavar=("BUILD_DIR", "TARGET"),
                        help="a gcc build and its target, built: the sources it compiled are not checked again")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    options = parser.parse_args()
    with open(os.path.join(options.build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    if options.built:
        made = compiled_in(*options.built)
        entries = [entry for entry in entries if entry["file"] not in made]
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for source, status, errors in pool.map(check, entries):
            if status != 0:
                failed.append(source)
                sys.stdout.write(errors)
    print(f"gcc syntax check: {len(entries) - len(failed)} of {len(entries)} translation units compile"
          + (f" (and {options.built[1]} of {options.built[0]} compiled the rest)" if options.built else ""))
    for source in failed:
        print(f"  refused: {source}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
