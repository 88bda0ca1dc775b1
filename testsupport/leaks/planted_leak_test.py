#!/usr/bin/env python3
"""The leak check's suppressions hide only the libraries' one-time
allocations: cdrc_planted_leak, which carries the same compiled-in
suppressions as the test programs and runs under the same suppression file,
loses a block from g_malloc, an OpenSSL object and a fontconfig pattern on
purpose, and a library it loads loses a block in its start-up code;
LeakSanitizer must report each, naming the function that lost it. With
nothing lost (GLib's quark table grown past the block it drops), it must
report nothing. It runs as those test programs do, with the fast unwinder.

Every place of the tree where a leak can hide is looked at too: no source
but testsupport/leaks/LeakSuppressions.cpp compiles in suppressions, and
its whole-library ones are listed here with their reasons; scripts/lsan.supp
is the only suppression file, and each of its entries names one function
and says what it hides; every detect_leaks=0 (build files, scripts, test
properties) and every program of a NO_LEAK_CHECK list is listed here with
its reason.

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
    ("fontconfig", True, [r"Direct leak of [0-9]+ byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                          r"    #1 0x[0-9a-f]+ in FcPatternCreate \(.*\n(    #.*\n)*    #[0-9]+ 0x[0-9a-f]+ in .*PlantedLeak\.cpp"]),
    # A library's start-up code (run while the program loads) loses a block.
    ("startup", True, [r"Direct leak of 4343 byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                       r"    #[0-9]+ 0x[0-9a-f]+ in .*PlantedStartupLeak\.cpp"]),
    ("none", False, [r"^done: none \(start-up blocks lost: 0\)$"]),
]
# The program's argument for each case; "startup" loses its block through the environment.
ARGUMENT = {"startup": "none"}


SUPPRESSING = re.compile(r"__lsan_default_suppressions|__lsan_ignore_object|__lsan_disable")
SHARED = os.path.join("testsupport", "leaks", "LeakSuppressions.cpp")
SUPPRESSION_FILE = os.path.join("scripts", "lsan.supp")
CHECK_OFF = re.compile(r"detect_leaks=(0|false)")
# A pattern that names a whole library instead of a function in it.
WHOLE_LIBRARY = re.compile(r"^(lib[A-Za-z0-9_+-]*(\.so[.0-9]*)?|.*\.so[.0-9]*)$")

# Every place of the tree that runs a program with the leak check off, with
# how many times it does and why. A place not listed here, or listed with
# another count, fails the test: it would hide leaks from the cases above.
CHECK_OFF_PLACES = {
    os.path.join("app", "tests", "CrashCaptureTest.cpp"):
        (1, "the crash helper dies of a signal on purpose: there is no exit to check at"),
    os.path.join("app", "tests", "smoke", "startup_smoke.py"):
        (1, "the real program, ended from outside when each step is seen; its leaks are the unit tests' to find"),
    os.path.join("app", "tests", "qml", "CMakeLists.txt"):
        (2, "the *_groups tests only list a QML file's test functions; the web-engine test runs Chromium "
            "inside Qt, which keeps much of its memory at exit"),
    os.path.join("cmake", "CdrcTargets.cmake"):
        (1, "cdrc_add_gtest_folder's NO_LEAK_CHECK programs, each listed in NO_LEAK_CHECK_PROGRAMS"),
    os.path.join("scripts", "check-runtime-deps.sh"):
        (1, "its runs only trace which files the loader opens"),
    os.path.join("scripts", "probe-killed-file-jobs.sh"):
        (1, "it kills file jobs on purpose; a killed process checks nothing"),
    os.path.join("scripts", "probe-killed-relocations.sh"):
        (1, "it kills relocations on purpose; a killed process checks nothing"),
    os.path.join("scripts", "tests", "run_test.py"):
        (1, "the real program run by scripts/run.sh, ended from outside; its leaks are the unit tests' to find"),
}
# The compiled-in suppressions (SHARED's __lsan_default_suppressions) that
# name a whole library, and why no function can be named instead.
LIBRARY_SUPPRESSIONS = {
    "libgstsctp.so": "the SCTP plug-in exports no function names: its frames show only the plug-in",
}
# The test programs that run without the leak check at exit (NO_LEAK_CHECK), and why.
NO_LEAK_CHECK_PROGRAMS = {
    "SignalingTlsTest": "GLib's TLS threads can still be ending when the process does, and the leak check's "
                        "thread tracer then fails with a fatal error after the tests passed",
}


def read_tree(source_dir):
    """(relative path, text) of every file of the tree: build folders and
    .git left out, and the fuzzers' inputs, which are data."""
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d != ".git" and not d.startswith("build")
                         and not (os.path.basename(root) == "fuzz" and d in ("corpus", "regressions")))
        for name in sorted(files):
            path = os.path.join(root, name)
            if name.endswith(".md") or not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                yield os.path.relpath(path, source_dir), f.read()


def no_leak_check_programs(text):
    """The programs named after NO_LEAK_CHECK in a CMakeLists.txt: the words
    up to the next keyword (capitals) or the call's end."""
    words = re.findall(r"[A-Za-z0-9_]+|\)", "\n".join(l.split("#", 1)[0] for l in text.splitlines()))
    programs = []
    for i, word in enumerate(words):
        if word != "NO_LEAK_CHECK":
            continue
        for name in words[i + 1:]:
            if name == ")" or name.isupper():
                break
            programs.append(name)
    return programs


def suppression_entries(text):
    """Problems of the suppression file: an entry must hide one function
    (not a whole library) and say, in the comment above it, what it hides."""
    problems, entries, commented = [], 0, False
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line:
            commented = False
        elif line.startswith("#"):
            commented = True
        else:
            entries += 1
            kind, _, pattern = line.partition(":")
            if kind != "leak" or not pattern:
                problems.append("line %d: %r is not a leak:FUNCTION entry" % (number, line))
            elif WHOLE_LIBRARY.match(pattern) or "*" in pattern:
                problems.append("line %d: %r hides a whole library, not one function" % (number, line))
            if not commented:
                problems.append("line %d: %r does not say what it hides (a comment above it)" % (number, line))
    return entries, problems


def leak_check_exemptions(source_dir):
    """Every place of the tree where a suppression or a run without the leak
    check can hide a leak: compiled-in suppressions, the suppression file,
    other suppression files, detect_leaks=0 in build files, scripts and test
    properties, and the per-program lists. Returns what was looked at and
    the problems; fails when it finds no source at all."""
    seen, problems, off = 0, [], {}
    if not os.path.exists(os.path.join(source_dir, SHARED)):
        sys.exit("planted_leak_test: %s is missing" % SHARED)
    for path, text in read_tree(source_dir):
        seen += 1
        if path.endswith((".c", ".cpp", ".h", ".hpp")) and path != SHARED and SUPPRESSING.search(text):
            problems.append("%s compiles in suppressions of its own (move them, by stack, to %s)" % (path, SHARED))
        if path.endswith(".supp") and path != SUPPRESSION_FILE:
            problems.append("%s is a suppression file besides %s" % (path, SUPPRESSION_FILE))
        if path == os.path.join("testsupport", "leaks", "planted_leak_test.py"):
            continue
        count = len(CHECK_OFF.findall(text))
        if count:
            off[path] = count
        if os.path.basename(path) == "CMakeLists.txt":
            for program in no_leak_check_programs(text):
                if program not in NO_LEAK_CHECK_PROGRAMS:
                    problems.append("%s: %s runs without the leak check (NO_LEAK_CHECK) for no reason "
                                    "given in NO_LEAK_CHECK_PROGRAMS" % (path, program))
    if seen == 0:
        sys.exit("planted_leak_test: no file found under %s" % source_dir)
    with open(os.path.join(source_dir, SHARED)) as f:
        compiled_in = re.search(r'__lsan_default_suppressions\(\)\s*{\s*return\s*((?:"[^"]*"\s*)+);', f.read())
    if not compiled_in:
        problems.append("%s: its compiled-in suppressions (__lsan_default_suppressions) are not in the form "
                        "read here" % SHARED)
    else:
        for entry in "".join(re.findall(r'"([^"]*)"', compiled_in.group(1))).split("\\n"):
            pattern = entry.partition("leak:")[2]
            if entry and pattern not in LIBRARY_SUPPRESSIONS:
                problems.append("%s: compiled-in %r is not among LIBRARY_SUPPRESSIONS" % (SHARED, entry))
    for path in sorted(set(off) | set(CHECK_OFF_PLACES)):
        expected = CHECK_OFF_PLACES.get(path, (0, ""))[0]
        if off.get(path, 0) != expected:
            problems.append("%s turns the leak check off %d times, %d of them with a reason in CHECK_OFF_PLACES"
                            % (path, off.get(path, 0), expected))
    with open(os.path.join(source_dir, SUPPRESSION_FILE)) as f:
        entries, file_problems = suppression_entries(f.read())
    problems += ["%s %s" % (SUPPRESSION_FILE, p) for p in file_problems]
    return seen, entries, problems


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, suppressions, source_dir = sys.argv[1:]
    for path in (program, suppressions, source_dir):
        if not os.path.exists(path):
            sys.exit("planted_leak_test: %s is missing" % path)
    failed = 0
    seen, entries, problems = leak_check_exemptions(source_dir)
    if problems:
        failed += 1
        print("FAIL places that hide leaks from the check:\n    %s" % "\n    ".join(problems))
    else:
        print("ok   among %d files, the leak check is off only where listed, and %s's %d entries each hide "
              "one function, saying which" % (seen, SUPPRESSION_FILE, entries))
    for case, leaks, says in CASES:
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=1"
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
        env.pop("CDRC_PLANTED_STARTUP_LEAK", None)
        if case == "startup":
            env["CDRC_PLANTED_STARTUP_LEAK"] = "1"
        res = subprocess.run([program, ARGUMENT.get(case, case)], env=env, capture_output=True, text=True,
                             timeout=LIMIT)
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
