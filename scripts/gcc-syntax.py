#!/usr/bin/env python3
"""Checks that gcc compiles what a gcc build compiles, without building it: every translation unit
that a build folder's full build compiles is compiled with its own command, -fsyntax-only added and
its warnings as errors.

The sanitizer build compiles the tree with clang, so a construct that gcc refuses (or warns about)
would otherwise land unseen. The build folders are checked in the order given, each with its own
flags, and a translation unit that an earlier folder has already checked (the same sources under
the same definitions and include folders) is not checked again: given the developer build and then
the release build, the release build adds its benchmarks and whatever else only it compiles. What
the release build's NDEBUG alone changes in a shared source (a variable used only inside assert() is
unused there) is left to the sanitizer build, which compiles every source under NDEBUG with its
warnings as errors. The precompiled GoogleTest header a build's test programs include must have
been made.
Usage: scripts/gcc-syntax.py BUILD_DIR [BUILD_DIR...] [-j JOBS]
"""
import argparse
import concurrent.futures
import json
import os
import re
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


def sameness(entry):
    """What decides the check of a translation unit besides the build's optimisation and NDEBUG: its
    sources (a unity batch stands for the sources it includes) and the definitions and include
    folders it is compiled with, the build folder's own path taken out."""
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    sources = (path,)
    if os.sep + "kr_unity" + os.sep in path:
        with open(path) as f:
            sources = tuple(
                os.path.normpath(os.path.join(os.path.dirname(path), included))
                for included in re.findall(r'^#include "([^"]+)"', f.read(), re.M))
    build = os.path.abspath(entry["build"])
    flags = []
    args = arguments(entry)
    for i, arg in enumerate(args):
        if arg in ("-I", "-isystem", "-D", "-U", "-include") and i + 1 < len(args):
            arg = arg + args[i + 1]
        elif not arg.startswith(("-I", "-isystem", "-D", "-U", "-include")):
            continue
        if arg == "-DNDEBUG":
            continue
        flags.append(arg.replace(build, "<build>"))
    return sources, tuple(sorted(set(flags)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dirs", nargs="+")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    options = parser.parse_args()
    entries = []
    checked = set()
    shared = {}
    for build_dir in options.build_dirs:
        shared[build_dir] = 0
        for entry in entries_of(build_dir):
            key = sameness(entry)
            if key in checked:
                shared[build_dir] += 1
            else:
                checked.add(key)
                entries.append(entry)
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for entry, status, errors in pool.map(check, entries):
            if status != 0:
                failed.append(entry)
                sys.stdout.write(errors)
    for build_dir in options.build_dirs:
        count = sum(1 for e in entries if e["build"] == build_dir)
        refused = sum(1 for e in failed if e["build"] == build_dir)
        also = f" ({shared[build_dir]} more were checked as an earlier folder's)" if shared[build_dir] else ""
        print(f"gcc syntax check of {build_dir}: {count - refused} of {count} translation units compile{also}")
    for entry in failed:
        print(f"  refused ({entry['build']}): {entry['file']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
