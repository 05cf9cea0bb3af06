#!/usr/bin/env python3
"""Runs clang-tidy over program sources, skipping the ones that passed before unchanged.

    tidy.py BUILD_DIR ROOT CACHE_DIR JOBS LOG -- CLANG_TIDY_ARGS... -- FILES...

A source passed before when everything clang-tidy reads for it is what it was: the source, every
header the last build of BUILD_DIR recorded for its object (ninja's dependency log, so the
compiler's own view of the includes), the compile command, the clang-tidy arguments, the
.clang-tidy file and the tool's version. Paths under ROOT enter the key relative to it, so another
clone of the same sources finds the same entries. Only passes are remembered: a finding is
reported again on every run. A source without a dependency record is always checked.

Exits 1 when clang-tidy fails on any source, printing the findings; the whole output goes to LOG.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys


def parse_args(argv):
    try:
        first = argv.index("--")
        second = argv.index("--", first + 1)
    except ValueError:
        sys.exit("usage: tidy.py BUILD_DIR ROOT CACHE_DIR JOBS LOG -- CLANG_TIDY_ARGS... -- FILES...")
    build_dir, root, cache_dir, jobs, log = argv[1:first]
    return (os.path.abspath(build_dir), os.path.abspath(root), cache_dir, int(jobs), log,
            argv[first + 1:second], argv[second + 1:])


def ninja_deps(build_dir):
    """Maps each object (as ninja names it) to the files its last compilation read."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], check=True,
                         capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line.startswith(" "):
            target, _, state = line.partition(":")
            # A stale record no longer describes the source: check the file instead of trusting it.
            current = [] if "(VALID)" in state else None
            if current is not None:
                deps[target] = current
        elif current is not None:
            current.append(line.strip())
    return deps


def object_of(command):
    """The object a compile command writes (older CMake records no "output")."""
    args = shlex.split(command)
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return args[i + 1]
    return ""


class Hasher:
    def __init__(self, root):
        self.root = root
        self.cache = {}

    def relative(self, text):
        return text.replace(self.root, "@ROOT@")

    def file(self, path):
        if path not in self.cache:
            try:
                with open(path, "rb") as f:
                    self.cache[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.cache[path] = None
        return self.cache[path]


def main(argv):
    build_dir, root, cache_dir, jobs, log, tidy_args, files = parse_args(argv)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = {os.path.normpath(os.path.join(e["directory"], e["file"])): e for e in json.load(f)}
    deps = ninja_deps(build_dir)
    hasher = Hasher(root)

    common = hashlib.sha256()
    common.update(subprocess.run(["clang-tidy", "--version"], check=True, capture_output=True,
                                 text=True).stdout.encode())
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        common.update(f.read())
    common.update(hasher.relative("\0".join(tidy_args)).encode())

    def key(source):
        entry = commands.get(os.path.normpath(source))
        if entry is None:
            return None
        command = entry.get("command") or shlex.join(entry.get("arguments", []))
        recorded = deps.get(entry.get("output") or object_of(command))
        if recorded is None:
            return None
        h = common.copy()
        h.update(hasher.relative(command).encode())
        # Ordered by the names as they enter the key, so that every clone orders them alike.
        paths = {os.path.normpath(os.path.join(build_dir, dep)) for dep in recorded} | {source}
        for name, path in sorted((hasher.relative(p), p) for p in paths):
            digest = hasher.file(path)
            if digest is None:
                return None
            h.update(f"\0{name}\0{digest}".encode())
        return h.hexdigest()

    os.makedirs(cache_dir, exist_ok=True)
    todo, skipped = [], 0
    for source in files:
        k = key(source)
        if k is not None and os.path.exists(os.path.join(cache_dir, k)):
            skipped += 1
        else:
            todo.append((source, k))

    def check(item):
        source, k = item
        run = subprocess.run(["clang-tidy", "-p", build_dir, "-quiet", *tidy_args, source],
                             capture_output=True, text=True)
        if run.returncode == 0 and k is not None:
            open(os.path.join(cache_dir, k), "w").close()
        return source, run.returncode, run.stdout + run.stderr

    failed = []
    with open(log, "w") as out, concurrent.futures.ThreadPoolExecutor(max(jobs, 1)) as pool:
        out.write(f"{skipped} sources passed before unchanged; checking {len(todo)}\n")
        for source, code, text in pool.map(check, todo):
            out.write(f"==> {source} (exit {code})\n{text}")
            if code != 0:
                failed.append(text)
    if failed:
        findings = sorted({line for text in failed for line in text.splitlines()
                           if "warning:" in line or "error:" in line})
        # A crash or a bad argument names no finding: show what clang-tidy said instead.
        sys.stderr.write("\n".join(findings or failed) + "\n")
        return 1
    print(f"{skipped} unchanged since they passed, {len(todo)} checked")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
