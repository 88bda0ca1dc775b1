#!/usr/bin/env python3
"""The leak check at exit reports every leak of every test, and nothing that
the tests are given hides one unless it is listed here with its reason.

What hides a leak is decided by what the sanitizer does, not by how it is
spelt:

- planted leaks: cdrc_planted_leak, which carries the same compiled-in
  suppressions and sanitizer options as every test program and runs with
  this test's environment (CTest's, the same as every test's), loses a block
  from g_malloc, an OpenSSL object, a fontconfig pattern, a block in a
  thread that keeps others only in dynamic thread-local storage, and a
  library loses one in its start-up code; each must be reported, naming the
  function that lost it, and the checker must not fail while it looks
  (a run that loses nothing reports nothing);
- every test's environment: CTest's own list of the tests
  (--show-only=json-v1) gives what each test sets; every test sets the
  sanitizers' variables itself (so the caller's cannot reach it), and each
  different set of them is run against a planted leak;
- every options string of the tree (a run of name=value pairs naming a flag
  the sanitizer runtime lists) is run against a planted leak through
  ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS;
- every suppression (scripts/lsan.supp, one entry at a time, and the list
  compiled in, read from LeakSuppressions.cpp and judged as the file is,
  comments included) is run against a leak planted in a copy of a library
  placed at the path of each shared object of the system and of the build
  (an entry that hides one hides that whole library), and against a block
  lost through each way the programs allocate (cdrc_planted_leak_ways);
- the leak checker's interface (__lsan_*, the *_default_options hooks) is
  used, in the built objects and in the sources, only by
  testsupport/leaks/LeakSuppressions.cpp, cmake/SanitizerOptions.cpp and
  testsupport/src/LeakCheckedExit.cpp, and no test source ends a process
  without the check at exit (_exit, _Exit, quick_exit) unless listed here.

A run that hides a leak is judged again before the verdict holds, and only
where that verdict is not the expected one; a run whose check did not
complete fails the test, with what it printed (see judged).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

LIMIT = 600
# How many runs must agree that something hides a leak (see judged).
ATTEMPTS = 3
# Verdicts on suppression texts, by program and text (see suppressions).
VERDICTS = {}
REPORT = r"ERROR: LeakSanitizer: detected memory leaks"
SUMMARY = r"^SUMMARY: AddressSanitizer: [0-9]+ byte\(s\) leaked in [0-9]+ allocation\(s\)\.$"
CHECKER_FAILED = r"LeakSanitizer has encountered a fatal error|Tracer caught signal"
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")

CASES = [
    # (case, leaks, what the output must say: the block, the allocator and this program's frame[, what it must not])
    ("glib", True, [r"Direct leak of 4242 byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                    r"    #1 0x[0-9a-f]+ in g_malloc \(.*\n(    #.*\n)*    #[0-9]+ 0x[0-9a-f]+ in .*PlantedLeak\.cpp"]),
    ("openssl", True, [r"Direct leak of [0-9]+ byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                       r"    #1 0x[0-9a-f]+ in CRYPTO_zalloc \(.*\n(    #.*\n)*    #[0-9]+ 0x[0-9a-f]+ in .*PlantedLeak\.cpp"]),
    ("fontconfig", True, [r"Direct leak of [0-9]+ byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                          r"    #1 0x[0-9a-f]+ in FcPatternCreate \(.*\n(    #.*\n)*    #[0-9]+ 0x[0-9a-f]+ in .*PlantedLeak\.cpp"]),
    # A library's start-up code (run while the program loads) loses a block.
    ("startup", True, [r"Direct leak of 4343 byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                       r"    #[0-9]+ 0x[0-9a-f]+ in .*PlantedStartupLeak\.cpp"]),
    # Threads alive at exit keep blocks only in a loaded library's
    # thread-local variable (not lost: not reported); one loses a block.
    ("tls", True, [r"Direct leak of 4646 byte\(s\) in 1 object\(s\) allocated from:\n(    #.*\n)*"
                   r"    #[0-9]+ 0x[0-9a-f]+ in .*loseBlockInTlsThread.*PlantedLeak\.cpp"],
     [r"of 4545 byte"]),
    ("none", False, [r"^done: none \(start-up blocks lost: 0\)$"]),
]
# The program's argument for each case; "startup" loses its block through the environment.
ARGUMENT = {"startup": "none"}

# The only sources and objects that use the leak checker's interface, and the
# symbols of it each may define or use.
INTERFACE = re.compile(r"^(__lsan_\w+|__asan_default_options|__ubsan_default_options)$")
INTERFACE_IN_SOURCE = re.compile(r"__lsan|_default_options|lsan_interface")
INTERFACE_USERS = {
    os.path.join("testsupport", "leaks", "LeakSuppressions.cpp"):
        {"__lsan_default_suppressions", "__lsan_ignore_object"},
    os.path.join("cmake", "SanitizerOptions.cpp"):
        {"__asan_default_options", "__lsan_default_options", "__ubsan_default_options"},
    os.path.join("testsupport", "src", "LeakCheckedExit.cpp"):
        {"__lsan_do_leak_check"},
}
# Calls that end a process without the leak check at exit, and the test
# sources that make them (but the one place where test code ends a process
# through the check: LeakCheckedExit.cpp), with how many each makes and why
# what that process loses needs no check.
EXIT_WITHOUT_CHECK = re.compile(r"(?<![\w.>])(?:std\s*::\s*|::\s*)?(_exit|_Exit|quick_exit)\s*\(")
CHECKED_EXIT = os.path.join("testsupport", "src", "LeakCheckedExit.cpp")
EXITS_WITHOUT_CHECK = {
    os.path.join("testsupport", "src", "TemporaryLookalikes.cpp"):
        (1, "a child that only ends, to leave a process id that no process has"),
    os.path.join("tcrypto", "src", "core", "tests", "ReplacementFileTest.cpp"):
        (1, "a child that only ends, to leave a process id that no process has"),
    os.path.join("testsupport", "src", "NoBirthTimeFolder.cpp"):
        (1, "a child whose exec failed: it ran nothing but the exec"),
    os.path.join("tcrypto", "src", "core", "tests", "FileRecordTest.cpp"):
        (2, "a writer stands for a process killed with its files open: it keeps them on purpose"),
    os.path.join("tcrypto", "toolkit", "tests", "SealFileTest.cpp"):
        (2, "a child killed in the middle of a job; these exits are its failure statuses"),
    os.path.join("app", "tests", "helpers", "InstanceStartHelper.cpp"):
        (1, "a failure status, when the test stops reading the helper"),
    os.path.join("core", "tests", "helpers", "DatabaseWorkHelper.cpp"):
        (2, "failure statuses, when the test stops reading the helper or closes its input"),
    os.path.join("fuzz", "ReplayMain.cpp"):
        (1, "the watchdog ends a hung replay from its signal handler, with a failure status"),
}
SUPPRESSION_FILE = os.path.join("scripts", "lsan.supp")
# The compiled-in suppressions (of the test programs that load GLib,
# GStreamer and OpenSSL), judged as the file's are.
COMPILED_IN = os.path.join("testsupport", "leaks", "LeakSuppressions.cpp")
# Each way the programs allocate, and the function of cdrc_planted_leak_ways
# that loses a block through it.
WAYS = [("new", "loseWithOperatorNew"), ("new[]", "loseWithArrayNew"), ("malloc", "loseWithMalloc"),
        ("GLib", "loseWithGlib"), ("OpenSSL", "loseWithOpenSsl"), ("Qt", "loseWithQt"),
        ("fontconfig", "loseWithFontconfig")]
# This test and the test of its checks, which spell out on purpose what they look for.
CHECKS_OWN_FILES = {os.path.join("testsupport", "leaks", name)
                    for name in ("planted_leak_test.py", "hiding_places_test.py")}

# Files of the tree that give a sanitized program options under which a leak
# is not reported, how many such options strings each holds, and why.
CHECK_OFF_PLACES = {
    os.path.join("app", "tests", "CrashCaptureTest.cpp"):
        (1, "the crash helper dies of a signal on purpose: there is no exit to check at"),
    os.path.join("app", "tests", "smoke", "startup_smoke.py"):
        (1, "the real program, ended from outside when each step is seen; its leaks are the unit tests' to find"),
    os.path.join("app", "tests", "qml", "CMakeLists.txt"):
        (3, "the *_groups tests only list a QML file's test functions; the web-engine test runs Chromium "
            "inside Qt, which keeps much of its memory at exit; the language switch on an X server draws with "
            "the software OpenGL driver, whose compiled code the whole-stack unwinder the check needs "
            "deadlocks on (the same test runs offscreen with the check)"),
    os.path.join("scripts", "check-runtime-deps.sh"):
        (1, "its runs only trace which files the loader opens"),
    os.path.join("scripts", "probe-killed-file-jobs.sh"):
        (1, "it kills file jobs on purpose; a killed process checks nothing"),
    os.path.join("scripts", "probe-killed-relocations.sh"):
        (1, "it kills relocations on purpose; a killed process checks nothing"),
    os.path.join("scripts", "tests", "run_test.py"):
        (1, "the real program run by scripts/run.sh, ended from outside; its leaks are the unit tests' to find"),
}
# The tests (by full name) whose environment hides a leak, and why.
CHECK_OFF_TESTS = {
    r"app_qml_.*_groups": "only lists a QML file's test functions",
    r"app_qml_signin_webengine": "runs Chromium inside Qt, which keeps much of its memory at exit",
    r"app_qml_language_switch_xserver_.*": "the software OpenGL driver's compiled code deadlocks the whole-stack "
                                            "unwinder the check needs; the same test runs offscreen with the check",
}
# The shared objects whose every leak the compiled-in suppressions
# (LeakSuppressions.cpp) hide, by file name, and why no function can be named.
LIBRARY_SUPPRESSIONS = {
    "libgstsctp.so": "GStreamer's SCTP plug-in is stripped: its frames name the plug-in and nothing else, and "
                     "its lost tables are allocated by its own code alone",
}
# Where the shared objects a program of this build can load live: the
# system's library folders and the build itself.
LIBRARY_FOLDERS = ["/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64"]
SHARED_OBJECT = re.compile(r"\.so(\.[0-9.]+)?$")
# A run of name=value pairs, as the sanitizers read them.
OPTIONS_RUN = re.compile(r"(?<![\w.])[a-z_][a-z0-9_]*=[^\s:\"'`,;()\[\]{}&|$\\=]*"
                         r"(?::[a-z_][a-z0-9_]*=[^\s:\"'`,;()\[\]{}&|$\\=]*)*")


class Checks:
    def __init__(self):
        self.failed = 0
        self.count = 0

    def report(self, name, problems, detail="", notes=()):
        """Prints the check's verdict, and its notes: runs whose verdict a
        later run did not repeat, with what they printed."""
        self.count += 1
        if problems:
            self.failed += 1
            print("FAIL %s:\n    %s" % (name, "\n    ".join(problems)))
            if detail:
                print(textwrap.indent(detail.rstrip(), "    | "))
        else:
            print("ok   %s%s" % (name, (": " + detail) if detail else ""))
        for note in notes:
            print("     note: %s" % note)


def run(argv, env, what):
    try:
        return subprocess.run(argv, env=env, capture_output=True, text=True, errors="replace", timeout=LIMIT)
    except (OSError, subprocess.TimeoutExpired) as error:
        sys.exit("planted_leak_test: %s: %s" % (what, error))


def printed(output, lines=60):
    """What a run printed, its end if long, as lines of a message."""
    kept = output.rstrip().splitlines()
    cut = ["      | (%d lines before)" % (len(kept) - lines)] if len(kept) > lines else []
    return "\n".join(cut + ["      | " + line for line in kept[-lines:]]) or "      | (nothing)"


def ended(status):
    return "killed by signal %d" % -status if status < 0 else "status %d" % status


def checker_did_not_complete(status, output):
    """Why a run's leak check did not complete (the checker failed while it
    looked, or the process was killed before a whole report: abort_on_error
    ends one with a signal after it), or None."""
    if re.search(CHECKER_FAILED, output):
        return "the checker failed while it looked (%s)" % ended(status)
    if status < 0 and not (re.search(REPORT, output) and re.search(SUMMARY, output, re.M)):
        return "the process was %s before a whole leak report" % ended(status)
    return None


class Run:
    """One run of the planted g_malloc leak and how its leak check ended:
    "shows" (the block is reported and the run fails), "hides" (the block is
    not reported, or the run passes), "refused" (the program did not reach
    its end: the options were refused) or "incomplete" (the check did not
    complete, or the run failed without a report)."""

    def __init__(self, program, env, what):
        res = run([program, "glib"], env, what)
        self.what, self.status, self.output = what, res.returncode, res.stdout + res.stderr
        self.incomplete = checker_did_not_complete(self.status, self.output)
        if self.incomplete:
            self.kind = "incomplete"
        elif not re.search(r"^done: glib", self.output, re.M):
            self.kind = "refused"
        elif self.status != 0 and not re.search(REPORT, self.output):
            self.kind, self.incomplete = "incomplete", "the run failed without a leak report (status %d)" % self.status
        elif self.status == 0 or not re.search(r"Direct leak of 4242 byte", self.output):
            self.kind = "hides"
        else:
            self.kind = "shows"

    def shown(self):
        return "%s; it printed:\n%s" % (ended(self.status), printed(self.output))


def judged(program, env, what, first, confirm):
    """The runs that judge env, ending with the one whose verdict holds:
    `first`, and when it hid the leak and `confirm` says so, more runs while
    every run so far hid it, ATTEMPTS in all. A run of the leak check does not
    always see what another sees (its scan is conservative: a stale copy of a
    pointer keeps a block), so a verdict that env hides the leak holds only
    when every run gives it; the runs it takes are made only for the verdicts
    that are not the expected ones."""
    runs = [first]
    while confirm and runs[-1].kind == "hides" and len(runs) < ATTEMPTS:
        runs.append(Run(program, env, what))
    if len(runs) > 1 and runs[-1].kind == "refused":
        runs[-1].kind, runs[-1].incomplete = "incomplete", "the program did not reach its end this time"
    return runs


def odd_runs(runs):
    """Notes of the runs that hid the leak when a later one did not."""
    if runs[-1].kind == "hides":
        return []
    later = {"shows": "showed it", "incomplete": "did not complete its check", "refused": "did not run"}
    return ["%s: run %d of %d did not show the leak, and run %d %s; run %d ended with %s" % (
        r.what, n, len(runs), len(runs), later[runs[-1].kind], n, r.shown()) for n, r in enumerate(runs[:-1], 1)]


def base_environment():
    """This test's environment (CTest's), without the planted program's own switch."""
    env = dict(os.environ)
    env.pop("CDRC_PLANTED_STARTUP_LEAK", None)
    return env


def with_options(env, variable, options):
    env = dict(env)
    current = env.get(variable, "")
    env[variable] = current + ":" + options if current else options
    return env


def read_tree(source_dir):
    """(relative path, text) of every file of the tree: build folders and
    .git left out, and the fuzzers' inputs, which are data."""
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if d != ".git" and not d.startswith("build")
                         and not os.path.exists(os.path.join(root, d, "CMakeCache.txt"))
                         and not (os.path.basename(root) == "fuzz" and d in ("corpus", "regressions")))
        for name in sorted(files):
            path = os.path.join(root, name)
            if name.endswith(".md") or not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if "\0" not in text:  # pictures and other data
                yield os.path.relpath(path, source_dir), text


# --- the planted leaks --------------------------------------------------------

def planted_case_run(program, case, leaks, says, not_says):
    """One run of a case: (its problems, whether they all say that the loss
    was not shown as it must be, its status, what it printed)."""
    env = base_environment()
    if case == "startup":
        env["CDRC_PLANTED_STARTUP_LEAK"] = "1"
    res = run([program, ARGUMENT.get(case, case)], env, "case " + case)
    output = res.stdout + res.stderr
    incomplete = checker_did_not_complete(res.returncode, output)
    if incomplete:
        return ["the leak check did not complete: " + incomplete], False, res.returncode, output
    unshown, wrong = [], []
    if leaks and (res.returncode == 0 or not re.search(REPORT, output)):
        unshown.append("%s and no leak report: the check or its suppressions hide it" % ended(res.returncode))
    elif not leaks and (res.returncode != 0 or re.search(REPORT, output)):
        wrong.append("%s with a report for a run that loses nothing" % ended(res.returncode))
    for pattern in says:
        if not re.search(pattern, output, re.M):
            (unshown if leaks else wrong).append("does not say /%s/" % pattern)
    for pattern in not_says:
        if re.search(pattern, output, re.M):
            wrong.append("says /%s/" % pattern)
    return unshown + wrong, bool(unshown) and not wrong, res.returncode, output


def planted_cases(checks, program, cases=CASES):
    for case, leaks, says, *not_says in cases:
        name = "planted leak: " + case
        never = not_says[0] if not_says else []
        notes = []
        problems, unshown, status, output = planted_case_run(program, case, leaks, says, never)
        runs = 1
        # A loss not shown is a verdict that holds only when it repeats (see judged).
        while problems and unshown and runs < ATTEMPTS:
            notes.append("%s: run %d did not show the leak (%s); %s; it printed:\n%s" % (
                name, runs, "; ".join(problems), ended(status), printed(output)))
            problems, unshown, status, output = planted_case_run(program, case, leaks, says, never)
            runs += 1
        if problems and unshown:
            problems = ["in each of %d runs: %s" % (runs, p) for p in problems]
            notes = []
        checks.report(name, problems, output if problems else "", notes)


# --- every test's environment -------------------------------------------------

def test_environments(ctest, build_dir):
    """{test name: {variable: value or None}} for the sanitizers' variables,
    as CTest sets them for each test (None: not set by CTest)."""
    res = run([ctest, "--test-dir", build_dir, "--show-only=json-v1"], base_environment(), "ctest --show-only")
    if res.returncode != 0:
        sys.exit("planted_leak_test: ctest --show-only failed (%d):\n%s" % (res.returncode, res.stderr))
    tests = json.loads(res.stdout).get("tests", [])
    if not tests:
        sys.exit("planted_leak_test: CTest lists no test in %s" % build_dir)
    result = {}
    for test in tests:
        values = {v: None for v in SANITIZER_VARIABLES}
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        for entry in properties.get("ENVIRONMENT", []):
            name, _, value = entry.partition("=")
            if name in values:
                values[name] = value
        for entry in properties.get("ENVIRONMENT_MODIFICATION", []):
            name, _, change = entry.partition("=")
            if name not in values:
                continue
            op, _, value = change.partition(":")
            if op == "set":
                values[name] = value
            elif op in ("unset", "reset"):
                values[name] = None
            elif op == "string_append":
                values[name] = (values[name] or "") + value
            elif op == "string_prepend":
                values[name] = value + (values[name] or "")
            else:
                values[name] = (values[name] or "") + ":" + value
        result[test["name"]] = values
    return result


def environments(checks, program, ctest, build_dir):
    tests = test_environments(ctest, build_dir)
    problems = []
    notes = []
    groups = {}
    unset = {}
    for name, values in sorted(tests.items()):
        missing = tuple(v for v, value in values.items() if value is None)
        if missing:
            unset.setdefault(missing, []).append(name)
            continue
        groups.setdefault(tuple(values[v] for v in SANITIZER_VARIABLES), []).append(name)
    for missing, names in sorted(unset.items()):
        problems.append("%d tests take %s from whoever runs CTest: %s%s" % (
            len(names), ", ".join(missing), ", ".join(names[:3]), ", ..." if len(names) > 3 else ""))
    own = tuple(os.environ.get(v) for v in SANITIZER_VARIABLES)
    if own not in groups:
        problems.append("this test's own environment %r is not that of any test CTest lists" % (own,))
    listed_used = set()
    for values, names in sorted(groups.items()):
        env = base_environment()
        env.update(dict(zip(SANITIZER_VARIABLES, values)))
        shown = "%s (%d tests, e.g. %s)" % (
            " ".join("%s=%r" % (v, value) for v, value in zip(SANITIZER_VARIABLES, values)), len(names), names[0])
        listed = {name: [p for p in CHECK_OFF_TESTS if re.fullmatch(p, name)] for name in names}
        what = "environment %r" % (values,)
        # Hiding is the expected verdict only when every test of the group is listed.
        runs = judged(program, env, what, Run(program, env, what), not all(listed.values()))
        notes += odd_runs(runs)
        last = runs[-1]
        if last.kind == "refused":
            problems.append("the planted program does not run under %s: %s" % (shown, last.shown()))
            continue
        if last.kind == "incomplete":
            problems.append("the leak check did not complete under %s: %s; %s" % (shown, last.incomplete, last.shown()))
            continue
        unlisted = [name for name in names if not listed[name]]
        if last.kind == "hides":
            for name in names:
                listed_used.update(listed[name])
            if unlisted:
                problems.append("%s run without the leak check, for no reason given in CHECK_OFF_TESTS: %s; "
                                "in each of %d runs, %s" % (", ".join(unlisted), shown, len(runs), last.shown()))
        else:
            for name in names:
                if listed[name]:
                    problems.append("%s is listed in CHECK_OFF_TESTS but its leaks are reported: %s" % (name, shown))
    for pattern in sorted(set(CHECK_OFF_TESTS) - listed_used):
        problems.append("CHECK_OFF_TESTS names %r, but no such test runs without the leak check" % pattern)
    checks.report("every test's environment", problems,
                  "%d tests in %d environments, each run against a planted leak" % (len(tests), len(groups)), notes)


# --- options strings of the tree ----------------------------------------------

def runtime_flags(program):
    """The flags the sanitizer runtime lists (help=1)."""
    res = run([program, "none"], with_options(base_environment(), "ASAN_OPTIONS", "help=1"), "help=1")
    flags = set(re.findall(r"^\t([a-z_0-9]+)$", res.stdout + res.stderr, re.M))
    if len(flags) < 20 or "detect_leaks" not in flags:
        sys.exit("planted_leak_test: the sanitizer runtime listed %d flags:\n%s" % (len(flags), res.stderr[:2000]))
    return flags


def options_strings(checks, program, source_dir, places=None):
    places = CHECK_OFF_PLACES if places is None else places
    flags = runtime_flags(program)
    uses = {}
    seen = 0
    for path, text in read_tree(source_dir):
        seen += 1
        if path in CHECKS_OWN_FILES:
            continue
        for line in text.splitlines():
            for match in OPTIONS_RUN.finditer(line):
                options = match.group(0)
                if any(pair.partition("=")[0] in flags for pair in options.split(":")):
                    uses.setdefault(options, []).append(path)
    if seen == 0:
        sys.exit("planted_leak_test: no file found under %s" % source_dir)
    first_runs = {}
    incomplete = {}
    notes = []

    def verdict(options, confirm):
        """(the variable in which `options` hide the planted leak, the runs
        that say so), or (None, None) when they hide it in none."""
        for variable in SANITIZER_VARIABLES:
            env = with_options(base_environment(), variable, options)
            what = "options %r in %s" % (options, variable)
            if (options, variable) not in first_runs:
                first_runs[(options, variable)] = Run(program, env, what)
            runs = judged(program, env, what, first_runs[(options, variable)], confirm)
            notes.extend(odd_runs(runs))
            if runs[-1].kind == "incomplete":
                incomplete[options] = (variable, runs[-1])
            elif runs[-1].kind == "hides":
                return variable, runs
        return None, None

    def hiding_uses():
        found = {}
        for options, paths in uses.items():
            if verdicts[options][0]:
                for path in paths:
                    found.setdefault(path, []).append(options)
        return found

    def unexpected(found):
        return [path for path in sorted(set(found) | set(places))
                if len(found.get(path, [])) != places.get(path, (0, ""))[0]]

    verdicts = {options: verdict(options, False) for options in uses}
    found = hiding_uses()
    # Where the count is not the expected one, every hiding verdict must hold (see judged).
    for options in sorted({o for path in unexpected(found) for o in found.get(path, [])}):
        verdicts[options] = verdict(options, True)
    found = hiding_uses()
    problems = []
    for options, (variable, last) in sorted(incomplete.items()):
        problems.append("the leak check did not complete under %s=%r: %s; %s" % (
            variable, options, last.incomplete, last.shown()))
    for path in unexpected(found):
        hiding = found.get(path, [])
        problems.append("%s gives options that hide a leak %d times (%s), %d of them with a reason in "
                        "CHECK_OFF_PLACES%s" % (
                            path, len(hiding), ", ".join("%r" % o for o in hiding), places.get(path, (0, ""))[0],
                            "".join("\n    %r in %s, in each of %d runs: %s" % (
                                o, verdicts[o][0], len(verdicts[o][1]), verdicts[o][1][-1].shown())
                                for o in sorted(set(hiding)))))
    if not uses:
        problems.append("no options string found in %d files: the search is broken" % seen)
    checks.report("options strings of the tree", problems,
                  "%d different ones in %d files, each run against a planted leak; hiding: %s" % (
                      len(uses), seen, ", ".join(sorted("%s in %s" % (o, v[0]) for o, v in verdicts.items() if v[0]))),
                  notes)


# --- suppressions -------------------------------------------------------------

def suppression_entries(text):
    """[(line number, entry, pattern)] of a suppression file, read as the
    sanitizer reads it, and the problems of its form: each entry is
    leak:PATTERN and the comment right above its group of entries names
    PATTERN."""
    entries, problems, comment = [], [], ""
    group_started = False
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.lstrip(" \t")
        if not line:
            comment, group_started = "", False
            continue
        if line.startswith("#"):
            if group_started:
                comment, group_started = "", False
            comment += line + "\n"
            continue
        group_started = True
        entry = line.rstrip(" \t\r")
        kind, colon, pattern = entry.partition(":")
        if kind != "leak" or not colon or not pattern:
            problems.append("line %d: %r is not a leak:PATTERN entry" % (number, entry))
            continue
        if pattern.startswith("^"):
            problems.append("line %d: %r is anchored to the start of a name: it cannot be tried on a planted "
                            "library, and a module's name starts with its folder" % (number, entry))
        if pattern not in comment:
            problems.append("line %d: %r: the comment above it does not say what %r hides" % (number, entry, pattern))
        entries.append((number, entry, pattern))
    return entries, problems


def shared_objects(build_dir):
    """Paths of every shared object of the system's library folders and of the build."""
    found = set()
    for top in LIBRARY_FOLDERS + [build_dir]:
        for root, dirs, files in os.walk(top):
            for name in files:
                if SHARED_OBJECT.search(name):
                    found.add(os.path.join(root, name))
    return sorted(found)


def hidden_libraries(program, folder, paths, control, suppressions):
    """The libraries of `paths` (paths under `folder` where a copy was
    placed, the control's among them) whose planted leak a run loading those
    copies, with the suppressions in `suppressions` (and those compiled in),
    does not report, and what the run printed; sys.exit when the run does not
    complete its check or does not show the control's leak."""
    listing = os.path.join(os.path.dirname(folder), "copies.txt")
    with open(listing, "w") as f:
        f.write("".join(folder + path + "\n" for path in sorted(paths)))
    env = with_options(base_environment(), "ASAN_OPTIONS", "symbolize=0")
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
    env["CDRC_PLANTED_STARTUP_LEAK"] = "1"
    res = run([program, "libraries", listing], env, "libraries")
    output = res.stdout + res.stderr
    incomplete = checker_did_not_complete(res.returncode, output)
    if incomplete:
        sys.exit("planted_leak_test: the leak check of %d copies did not complete: %s; it printed:\n%s" % (
            len(paths), incomplete, printed(output)))
    if not re.search(r"^done: libraries \(%d loaded\)" % len(paths), output, re.M):
        sys.exit("planted_leak_test: the planted program did not load the %d copies (%s):\n%s" % (
            len(paths), ended(res.returncode), output[:3000]))
    reported = set()
    for block in output.split("Direct leak of ")[1:]:
        if not block.startswith("4343 byte"):
            continue
        for module in re.findall(r"\((/[^()]*)\+0x[0-9a-f]+\)", block):
            if module.startswith(folder + "/"):
                reported.add(module[len(folder):])
    if control not in reported:
        sys.exit("planted_leak_test: the copy at %s%s was not reported: the scan sees nothing\n%s" % (
            folder, control, output[-3000:]))
    return set(paths) - reported, output


def left_out_in_every_run(scan, everything, expected):
    """What `scan` (one run over some of `everything`: (what it did not
    report, what it printed)) leaves out of everything in every run. When
    the first run leaves out more than `expected`, those others are run
    again, ATTEMPTS runs in all, while some is left out (see judged). Returns
    that set and notes of what a run left out and a later one reported."""
    left_out, output = scan(set(everything))
    counts = {member: 1 for member in left_out}
    first_output = output
    runs = 1
    while left_out - expected and runs < ATTEMPTS:
        again, output = scan(left_out - expected)
        for member in again:
            counts[member] += 1
        left_out = (left_out & expected) | again
        runs += 1
    notes = ["%s was not reported in %d of %d runs, and was in another; the end of the first run's output:\n%s" % (
        member, count, runs, printed(first_output, 20)) for member, count in sorted(counts.items())
        if member not in left_out]
    return left_out, notes


def ways_left_out(program, suppressions, ways):
    """The ways of `ways` whose planted leak a run of `program` (which loses
    a block each way of WAYS) with the suppressions in `suppressions` (and
    those compiled in) does not report, and what it printed. The run unwinds
    every allocation in full, so that a pattern can match any function on the
    way to it."""
    env = with_options(base_environment(), "ASAN_OPTIONS", "fast_unwind_on_malloc=0")
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
    res = run([program], env, "the ways of allocating")
    output = res.stdout + res.stderr
    incomplete = checker_did_not_complete(res.returncode, output)
    if incomplete or not re.search(r"^done: ways$", output, re.M):
        sys.exit("planted_leak_test: the run that loses memory through every way did not complete: %s; it "
                 "printed:\n%s" % (incomplete or "it did not reach its end (%s)" % ended(res.returncode),
                                    printed(output)))
    shown = set()
    for block in re.split(r"^(?=Direct leak of )", output, flags=re.M)[1:]:
        stack = block.split("\n\n")[0]
        shown.update(way for way, function in WAYS if re.search(r"\b%s\b" % function, stack))
    return set(ways) - shown, output


def compiled_in_suppressions(source_dir):
    """The text of the compiled-in suppressions: the one raw string that
    __lsan_default_suppressions returns in LeakSuppressions.cpp."""
    with open(os.path.join(source_dir, COMPILED_IN), encoding="utf-8") as f:
        text = f.read()
    found = re.findall(r"__lsan_default_suppressions\(\)\s*\{\s*return\s+R\"supp\((.*?)\)supp\";\s*\}", text, re.S)
    if len(found) != 1 or len(re.findall(r"__lsan_default_suppressions", text)) != 1:
        sys.exit("planted_leak_test: %s does not define __lsan_default_suppressions as the return of one raw "
                 "string R\"supp(...)supp\", which this test reads" % COMPILED_IN)
    return found[0]


def suppression_lists(suppression_file, source_dir):
    """The entries of the suppression file, the text of the compiled-in list
    and its entries, and the problems of their form."""
    with open(suppression_file, encoding="utf-8") as f:
        entries, problems = suppression_entries(f.read())
    compiled_text = compiled_in_suppressions(source_dir)
    compiled, compiled_problems = suppression_entries(compiled_text)
    problems += ["%s, its compiled-in list: %s" % (COMPILED_IN, p) for p in compiled_problems]
    return entries, compiled_text, compiled, problems


def compiled_in_named(compiled):
    return "the compiled-in suppressions (%s)" % ", ".join(e for _, e, _ in compiled)


def suppression_files(work, entries, compiled_text):
    """The files of suppressions to run: the compiled-in list alone, then
    each entry of the file with it. The compiled-in list is given as a file
    too: in the planted programs it applies in every run already (the file
    adds nothing there), and this way what is judged is the text read."""
    files = []
    for number, entry in [(None, "")] + [(n, e) for n, e, _ in entries]:
        path = os.path.join(work, "entry-%s.supp" % number)
        with open(path, "w") as f:
            f.write(compiled_text + "\n" + entry + "\n")
        files.append((number, entry, path))
    return files


def judged_once(key, judge, named, notes):
    """A verdict judged once per key (the test of these checks judges many
    files that share entries); `named` names a member in the notes."""
    if key not in VERDICTS:
        VERDICTS[key] = judge()
        notes.extend(named + note for note in VERDICTS[key][1])
    return VERDICTS[key][0]


def library_suppressions(program, startup_library, build_dir, entries, compiled_text, compiled, notes):
    """Problems: the suppressions that hide every leak of a library, run
    against leaks planted in copies of a library at the path of each shared
    object of the system and of the build. Also returns the libraries the
    compiled-in list hides and how many shared objects were tried."""
    libraries = shared_objects(build_dir)
    if len(libraries) < 100:
        sys.exit("planted_leak_test: only %d shared objects found in %s" % (len(libraries), LIBRARY_FOLDERS))
    problems = []
    work = tempfile.mkdtemp(prefix="cdrc-planted-libraries-")
    try:
        folder = os.path.join(work, "copies")
        control = "/control/libcdrc-planted-control.so"
        copies = libraries + [control]
        for path in copies:
            os.makedirs(os.path.dirname(folder + path), exist_ok=True)
            shutil.copyfile(startup_library, folder + path)
        allowed = {path for path in copies if os.path.basename(path) in LIBRARY_SUPPRESSIONS}
        compiled_in = allowed
        for number, entry, path in suppression_files(work, entries, compiled_text):
            expected = allowed if number is None else compiled_in
            with open(path, encoding="utf-8") as f:
                key = ("libraries", program, tuple(copies), f.read(), frozenset(expected))
            hidden = judged_once(key, lambda: left_out_in_every_run(
                lambda paths: hidden_libraries(program, folder, paths | {control}, control, path),
                copies, expected), "the copy at " + folder, notes)
            if number is None:
                compiled_in = hidden
                for library in sorted(compiled_in - allowed):
                    problems.append("%s hide every leak of %s, which LIBRARY_SUPPRESSIONS does not name" % (
                        compiled_in_named(compiled), library))
                for name in sorted(set(LIBRARY_SUPPRESSIONS) - {os.path.basename(p) for p in compiled_in & allowed}):
                    problems.append("LIBRARY_SUPPRESSIONS names %s, but no compiled-in suppression hides it" % name)
            elif hidden - compiled_in:
                problems.append("%s line %d: %r hides every leak of %d libraries: %s" % (
                    SUPPRESSION_FILE, number, entry, len(hidden - compiled_in),
                    ", ".join(sorted(hidden - compiled_in)[:5])))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return problems, compiled_in, len(libraries)


def way_suppressions(ways_program, entries, compiled_text, compiled, notes):
    """Problems: the suppressions that hide every leak made through one way
    the programs allocate."""
    problems = []
    ways = [way for way, _ in WAYS]
    work = tempfile.mkdtemp(prefix="cdrc-planted-ways-")
    try:
        compiled_in = set()
        for number, entry, path in suppression_files(work, entries, compiled_text):
            with open(path, encoding="utf-8") as f:
                key = ("ways", ways_program, f.read(), frozenset(compiled_in))
            hidden = judged_once(key, lambda: left_out_in_every_run(
                lambda some: ways_left_out(ways_program, path, some), ways, compiled_in),
                "the leak made through ", notes)
            if number is None:
                compiled_in = hidden
                if hidden:
                    problems.append("%s hide every leak made through %s" % (
                        compiled_in_named(compiled), ", ".join(w for w in ways if w in hidden)))
            elif hidden - compiled_in:
                problems.append("%s line %d: %r hides every leak made through %s" % (
                    SUPPRESSION_FILE, number, entry, ", ".join(w for w in ways if w in hidden - compiled_in)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return problems


def suppressions(checks, program, ways_program, startup_library, suppression_file, source_dir, build_dir):
    entries, compiled_text, compiled, problems = suppression_lists(suppression_file, source_dir)
    notes = []
    found, compiled_in, libraries = library_suppressions(program, startup_library, build_dir, entries, compiled_text,
                                                         compiled, notes)
    problems += found + way_suppressions(ways_program, entries, compiled_text, compiled, notes)
    checks.report("suppressions", problems, "%d entries of %s, each alone, and the %d compiled in, run against "
                  "leaks planted in copies of a library at the paths of %d shared objects and made through %s; "
                  "compiled in, whole: %s" % (len(entries), SUPPRESSION_FILE, len(compiled), libraries,
                                              ", ".join(way for way, _ in WAYS), ", ".join(sorted(compiled_in))),
                  notes)


# --- the leak checker's interface ---------------------------------------------

def sources_using_the_interface(source_dir):
    """Problems: the C and C++ sources, but the two allowed, that name the
    leak checker's interface."""
    return ["%s uses the leak checker's interface" % path for path, text in read_tree(source_dir)
            if path.endswith((".c", ".cc", ".cpp", ".h", ".hpp", ".inc")) and path not in INTERFACE_USERS
            and INTERFACE_IN_SOURCE.search(text)]


def test_source(path):
    """Whether `path` is a C or C++ source of a test program or of the test support."""
    folders = path.split(os.sep)[:-1]
    return path.endswith((".c", ".cc", ".cpp", ".h", ".hpp", ".inc")) and (
        "tests" in folders or folders[:1] in (["testsupport"], ["fuzz"]))


def without_comments(text):
    """The C or C++ text with its comments and the insides of its string and
    character literals blanked."""
    return re.sub(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/',
                  lambda m: {'"': '""', "'": "''"}.get(m.group(0)[0], " "), text, flags=re.S)


def exits_without_check(source_dir, places=None):
    """Problems: the test sources that end a process without the leak check
    at exit, not as EXITS_WITHOUT_CHECK lists them."""
    places = EXITS_WITHOUT_CHECK if places is None else places
    found = {}
    for path, text in read_tree(source_dir):
        if test_source(path) and path != CHECKED_EXIT:
            calls = EXIT_WITHOUT_CHECK.findall(without_comments(text))
            if calls:
                found[path] = calls
    return ["%s ends a process without the leak check at exit %d times (%s), %d of them with a reason in "
            "EXITS_WITHOUT_CHECK: a process that runs the test's code ends through "
            "cdrc::testsupport::ExitAfterLeakCheck" % (path, len(found.get(path, [])),
                                                       ", ".join(found.get(path, [])), places.get(path, (0, ""))[0])
            for path in sorted(set(found) | set(places)) if len(found.get(path, [])) != places.get(path, (0, ""))[0]]


def source_checks(source_dir, exits=None):
    """Problems of the sources: the leak checker's interface used where it
    may not be, and processes of the tests ended without the check."""
    return sources_using_the_interface(source_dir) + exits_without_check(source_dir, exits)


def interface_users(checks, source_dir, build_dir):
    problems = source_checks(source_dir)
    objects = []
    for root, dirs, files in os.walk(build_dir):
        objects += [os.path.join(root, name) for name in files if name.endswith(".o")]
    if not objects:
        sys.exit("planted_leak_test: no object file under %s" % build_dir)
    nm = shutil.which("nm")
    if nm is None:
        sys.exit("planted_leak_test: nm is missing")
    users = {}
    for start in range(0, len(objects), 200):
        res = run([nm, "-A", "-P", "--no-sort"] + objects[start:start + 200], base_environment(), "nm")
        if res.returncode != 0:
            sys.exit("planted_leak_test: nm failed (%d): %s" % (res.returncode, res.stderr[:2000]))
        for line in res.stdout.splitlines():
            where, _, rest = line.partition(": ")
            symbol = rest.split(" ", 1)[0]
            if INTERFACE.match(symbol):
                users.setdefault(where, set()).add(symbol)
    allowed_seen = set()
    for obj, symbols in sorted(users.items()):
        source = [s for s in INTERFACE_USERS if obj.endswith("/" + os.path.basename(s) + ".o")]
        if not source:
            problems.append("%s uses the leak checker's interface: %s" % (obj, ", ".join(sorted(symbols))))
        elif symbols - INTERFACE_USERS[source[0]]:
            problems.append("%s uses %s besides what %s is here for" % (
                obj, ", ".join(sorted(symbols - INTERFACE_USERS[source[0]])), source[0]))
        else:
            allowed_seen.add(source[0])
    for source in sorted(set(INTERFACE_USERS) - allowed_seen):
        problems.append("no object of %s found in %s: the search is broken" % (source, build_dir))
    checks.report("the leak checker's interface and the tests' exits", problems,
                  "%d objects read, the interface used only by %s; exits without the check only as listed" % (
                      len(objects), ", ".join(sorted(allowed_seen))))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--ways-program", required=True)
    parser.add_argument("--startup-library", required=True)
    parser.add_argument("--suppressions", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--ctest", required=True)
    opts = parser.parse_args()
    for path in (opts.program, opts.ways_program, opts.startup_library, opts.suppressions, opts.source, opts.build,
                 opts.ctest):
        if not os.path.exists(path):
            sys.exit("planted_leak_test: %s is missing" % path)
    checks = Checks()
    planted_cases(checks, opts.program)
    environments(checks, opts.program, opts.ctest, opts.build)
    options_strings(checks, opts.program, opts.source)
    suppressions(checks, opts.program, opts.ways_program, opts.startup_library, opts.suppressions, opts.source,
                 opts.build)
    interface_users(checks, opts.source, opts.build)
    print("%d of %d checks failed" % (checks.failed, checks.count))
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
