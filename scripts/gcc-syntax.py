#!/usr/bin/env python3
"""Checks that gcc compiles what a gcc build compiles, without building it: every translation unit
that a build folder's full build compiles is compiled with its own command, -fsyntax-only added and
its warnings as errors.

The sanitizer build compiles the tree with clang, so a construct that gcc refuses (or warns about)
would otherwise land unseen. The build folders are checked in the order given, each with its own
flags. A translation unit that an earlier folder compiles too (the same sources under the same flags
but for the optimisation level, the debugging information and NDEBUG) is checked once, with the
earlier folder's definitions and the later folder's optimisation level: given the developer build
and then the release build, a source both compile is checked under the developer build's
definitions (its assertions in) and the release build's optimisation, so that a warning gcc gives
only when optimising (-Wstrict-aliasing) is refused as well, and the release build adds its
benchmarks and whatever else only it compiles. What the release build's NDEBUG alone changes in a
shared source (a variable used only inside assert() is unused there) is left to the sanitizer
build, which compiles every source under NDEBUG with its warnings as errors. The precompiled
GoogleTest header a build's test programs include must have been made; a translation unit checked
at another optimisation level than its header was made with gets the header made again at that
level (once for all of them), as gcc takes a precompiled header only at its own level.
Usage: scripts/gcc-syntax.py BUILD_DIR [BUILD_DIR...] [-j JOBS]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

# What a build's command says besides the translation unit's own flags: where its output and
# dependency file go.
OUTPUTS = ("-o", "-MF", "-MT", "-MQ")
NO_OUTPUT = ("-c", "-MD", "-MMD")


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def output_of(args):
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return args[i + 1]
    return None


def is_optimisation(arg):
    """An optimisation level (-O, -O2, -Os...) or debugging information (-g...): what decides
    neither the sources read nor their definitions."""
    return arg.startswith("-O") or arg.startswith("-g")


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


def without_outputs(args):
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        # The object and its dependency file are not made; their folders may not exist yet.
        if arg in OUTPUTS:
            skip = True
            continue
        if arg in NO_OUTPUT:
            continue
        out.append(arg)
    return out


def at_optimisation(args, optimisation):
    """The command with its optimisation level and debugging information replaced by those given
    (None: kept)."""
    if optimisation is None:
        return list(args)
    return [a for a in args if not is_optimisation(a)] + list(optimisation)


def included_header(args):
    """The header the command includes before its source (a precompiled GoogleTest header), or None."""
    for i, arg in enumerate(args[:-1]):
        if arg == "-include":
            return args[i + 1]
    return None


class Headers:
    """The precompiled headers made again at another optimisation level than their build made them
    (gcc takes a precompiled header only at the level it was made with), each once, in a folder of
    its own that goes at the end."""

    def __init__(self, build_dirs):
        self.folder = tempfile.mkdtemp(prefix="kr-gcc-syntax-")
        self.made = {}
        self.lock = threading.Lock()
        # How each build makes each of its precompiled headers, by the header its sources include.
        self.commands = {}
        for build_dir in build_dirs:
            with open(os.path.join(build_dir, "compile_commands.json")) as f:
                for entry in json.load(f):
                    args = arguments(entry)
                    if "c++-header" in args and included_header(args):
                        self.commands[included_header(args)] = entry

    def at(self, header, optimisation):
        """The header to include in place of `header` for a check at `optimisation`: made on the
        first call, which the others wait for. None when it cannot be made (its errors are returned
        too)."""
        key = (header, tuple(optimisation))
        with self.lock:
            maker = key not in self.made
            if maker:
                self.made[key] = (threading.Event(), [None, ""])
                serial = len(self.made)
            done, result = self.made[key]
        if maker:
            try:
                result[:] = self.make(header, optimisation, serial)
            finally:
                done.set()
        done.wait()
        return result[0], result[1]

    def make(self, header, optimisation, serial):
        entry = self.commands.get(header)
        if entry is None or not os.path.exists(header + ".gch"):
            return None, f"{header}: no precompiled header to make again\n"
        folder = os.path.join(self.folder, str(serial))
        os.mkdir(folder)
        copy = os.path.join(folder, os.path.basename(header))
        shutil.copyfile(header, copy)
        args = at_optimisation(without_outputs(arguments(entry)), optimisation)
        args = [copy if a == header else a for a in args] + ["-o", copy + ".gch"]
        result = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
        return (copy if result.returncode == 0 else None), result.stderr

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def syntax_command(entry, headers):
    """The entry's command, checking only, at its optimisation level (the optimisation an entry is
    checked at, when it is checked for another folder's as well); None and why when its
    precompiled header cannot be had at that level."""
    args = without_outputs(arguments(entry))
    optimisation = entry.get("optimisation")
    if optimisation is not None:
        args = at_optimisation(args, optimisation)
        header = included_header(args)
        if header is not None and header in headers.commands:
            made, errors = headers.at(header, optimisation)
            if made is None:
                return None, errors
            args = [made if a == header else a for a in args]
    return args + ["-fsyntax-only", "-Werror"], ""


def check(entry, headers):
    command, errors = syntax_command(entry, headers)
    if command is None:
        return entry, 1, errors
    result = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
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
    """What decides the check of a translation unit besides the build's optimisation, debugging
    information and NDEBUG: its sources (a unity batch stands for the sources it includes) and every
    other flag it is compiled with (its definitions, include folders, language and warnings), the
    build folder's own path taken out."""
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    sources = (path,)
    if os.sep + "kr_unity" + os.sep in path:
        with open(path) as f:
            sources = tuple(
                os.path.normpath(os.path.join(os.path.dirname(path), included))
                for included in re.findall(r'^#include "([^"]+)"', f.read(), re.M))
    build = os.path.abspath(entry["build"])
    flags = []
    for arg in without_outputs(arguments(entry))[1:]:
        if arg == "-DNDEBUG" or is_optimisation(arg):
            continue
        if os.path.normpath(os.path.join(entry["directory"], arg)) == path:
            continue
        flags.append(arg.replace(build, "<build>"))
    return sources, tuple(flags)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dirs", nargs="+")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    options = parser.parse_args()
    entries = []
    checked = {}
    shared = {}
    shared_with = {}
    for build_dir in options.build_dirs:
        shared[build_dir] = 0
        for entry in entries_of(build_dir):
            key = sameness(entry)
            if key in checked:
                # Checked once for both: the earlier folder's definitions at this folder's
                # optimisation, unless that is the earlier one's already.
                earlier = checked[key]
                optimisation = [a for a in arguments(entry) if is_optimisation(a)]
                if optimisation != [a for a in arguments(earlier) if is_optimisation(a)]:
                    earlier["optimisation"] = optimisation
                    shared_with[id(earlier)] = build_dir
                shared[build_dir] += 1
            else:
                checked[key] = entry
                entries.append(entry)
    failed = []
    headers = Headers(options.build_dirs)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            for entry, status, errors in pool.map(lambda e: check(e, headers), entries):
                if status != 0:
                    failed.append(entry)
                    sys.stdout.write(errors)
    finally:
        headers.remove()
    for build_dir in options.build_dirs:
        count = sum(1 for e in entries if e["build"] == build_dir)
        refused = sum(1 for e in failed if e["build"] == build_dir)
        also = (f" ({shared[build_dir]} more were checked with an earlier folder's definitions at this one's "
                f"optimisation)") if shared[build_dir] else ""
        print(f"gcc syntax check of {build_dir}: {count - refused} of {count} translation units compile{also}")
    for entry in failed:
        at = f", at {shared_with[id(entry)]}'s optimisation" if id(entry) in shared_with else ""
        print(f"  refused ({entry['build']}{at}): {entry['file']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
