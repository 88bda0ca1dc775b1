#!/usr/bin/env python3
"""The leak check's suppressions hide only the libraries' one-time
allocations: cdrc_planted_leak, which carries the same compiled-in
suppressions as the test programs and runs under the same suppression file,
loses a block from g_malloc and an OpenSSL object on purpose, and
LeakSanitizer must report each, naming the function that lost it; with
nothing lost (GLib's quark table grown past the block it drops), it must
report nothing. It runs as those test programs do, with the fast unwinder.

Every test program's suppressions are that file, or that file and the
compiled-in ones: no other source of the tree may compile in suppressions
of its own, as they would escape these cases.

  planted_leak_test.py PROGRAM SUPPRESSION_FILE SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import textwrap

LIMIT = 600
REPORT = r"ERROR: LeakSanitizer: detected memory leaks"

CASES = [
    # (case, leaks, what the output must say: the block, the allocator and this program's frame)
    ("glib", True, [r"Direct leak of 4242 byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                    r"    #1 0x[0-9a-f]+ in g_malloc \(.*\n(    #.*\n)*    #[0-9]+ 0x[0-9a-f]+ in .*PlantedLeak\.cpp"]),
    ("openssl", True, [r"Direct leak of [0-9]+ byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                       r"    #1 0x[0-9a-f]+ in CRYPTO_zalloc \(.*\n(    #.*\n)*    #[0-9]+ 0x[0-9a-f]+ in .*PlantedLeak\.cpp"]),
    ("none", False, [r"^done: none$"]),
]


SUPPRESSING = re.compile(r"__lsan_default_suppressions|__lsan_ignore_object|__lsan_disable")
SHARED = os.path.join("testsupport", "leaks", "LeakSuppressions.cpp")


def suppressing_sources(source_dir):
    """Sources of the tree, other than the shared suppressions, that compile
    in suppressions or switch the leak check off; fails when it finds no
    source at all."""
    seen = 0
    found = []
    for root, dirs, files in os.walk(source_dir):
        # Build folders and hidden ones (the repository's own) hold no sources of the tree.
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        for name in files:
            if not name.endswith((".c", ".cpp", ".h", ".hpp")):
                continue
            path = os.path.join(root, name)
            seen += 1
            if os.path.relpath(path, source_dir) == SHARED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                if SUPPRESSING.search(f.read()):
                    found.append(os.path.relpath(path, source_dir))
    if seen == 0:
        sys.exit("planted_leak_test: no source found under %s" % source_dir)
    if not os.path.exists(os.path.join(source_dir, SHARED)):
        sys.exit("planted_leak_test: %s is missing" % SHARED)
    return seen, found


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, suppressions, source_dir = sys.argv[1:]
    for path in (program, suppressions, source_dir):
        if not os.path.exists(path):
            sys.exit("planted_leak_test: %s is missing" % path)
    failed = 0
    seen, found = suppressing_sources(source_dir)
    if found:
        failed += 1
        print("FAIL sources with leak suppressions of their own (move them, by stack, to %s):\n    %s"
              % (SHARED, "\n    ".join(found)))
    else:
        print("ok   no other suppressions among %d sources" % seen)
    for case, leaks, says in CASES:
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
        res = subprocess.run([program, case], env=env, capture_output=True, text=True, timeout=LIMIT)
        output = res.stdout + res.stderr
        problems = []
        if leaks and (res.returncode == 0 or not re.search(REPORT, output)):
            problems.append("status %d and no leak report: the suppressions hide it" % res.returncode)
        if not leaks and (res.returncode != 0 or re.search(REPORT, output)):
            problems.append("status %d with a report for a run that loses nothing" % res.returncode)
        for pattern in says:
            if not re.search(pattern, output, re.M):
                problems.append("does not say /%s/" % pattern)
        name = case
        if problems:
            failed += 1
            print("FAIL %s: %s\n%s" % (name, "; ".join(problems), textwrap.indent(output.rstrip(), "    | ")))
        else:
            print("ok   %s" % name)
    print("%d of %d cases failed" % (failed, len(CASES) + 1))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
