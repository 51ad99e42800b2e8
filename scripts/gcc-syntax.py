#!/usr/bin/env python3
"""Checks that gcc compiles what a gcc build compiles, without building it: every translation unit
that a build folder's full build compiles is compiled with its own command, -fsyntax-only added and
its warnings as errors.

The sanitizer build compiles the tree with clang, so a construct that gcc refuses (or warns about)
would otherwise land unseen. Each gcc preset is checked with its own flags: the developer build's
sources under its debug flags, and the release build's (the benchmarks and the optimised-only tests
besides the libraries and programs) under NDEBUG, where a variable used only inside assert() is
unused. The precompiled GoogleTest header a build's test programs include must have been made.
Usage: scripts/gcc-syntax.py BUILD_DIR [BUILD_DIR...] [-j JOBS]
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def output_of(args):
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return args[i + 1]
    return None


def built_objects(build_dir):
    """The objects the build folder's default target compiles: compile_commands.json lists every
    target's, also those a build leaves out (the release build's other test programs)."""
    commands = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", "all"], capture_output=True, text=True,
                              check=True).stdout
    objects = set()
    for line in commands.splitlines():
        args = shlex.split(line)
        if "-c" in args:
            objects.add(output_of(args))
    return objects


def syntax_command(entry):
    out = []
    skip = False
    for arg in arguments(entry):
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
    return entry, result.returncode, result.stderr


def entries_of(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    built = built_objects(build_dir)
    # Making the precompiled header parses only GoogleTest; the programs that include it are checked.
    return [
        dict(e, build=build_dir)
        for e in entries
        if output_of(arguments(e)) in built and "c++-header" not in arguments(e)
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dirs", nargs="+")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    options = parser.parse_args()
    entries = [e for build_dir in options.build_dirs for e in entries_of(build_dir)]
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for entry, status, errors in pool.map(check, entries):
            if status != 0:
                failed.append(entry)
                sys.stdout.write(errors)
    for build_dir in options.build_dirs:
        count = sum(1 for e in entries if e["build"] == build_dir)
        refused = sum(1 for e in failed if e["build"] == build_dir)
        print(f"gcc syntax check of {build_dir}: {count - refused} of {count} translation units compile")
    for entry in failed:
        print(f"  refused ({entry['build']}): {entry['file']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
