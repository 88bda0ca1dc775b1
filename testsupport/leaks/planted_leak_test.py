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
- every suppression (scripts/lsan.supp, one entry at a time, and those
  compiled in) is run against a leak planted in a copy of a library placed
  at the path of each shared object of the system and of the build: an
  entry that hides one hides that whole library;
- the leak checker's interface (__lsan_*, the *_default_options hooks) is
  used, in the built objects and in the sources, only by
  testsupport/leaks/LeakSuppressions.cpp and cmake/SanitizerOptions.cpp.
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
REPORT = r"ERROR: LeakSanitizer: detected memory leaks"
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
}
SUPPRESSION_FILE = os.path.join("scripts", "lsan.supp")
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
        (2, "the *_groups tests only list a QML file's test functions; the web-engine test runs Chromium "
            "inside Qt, which keeps much of its memory at exit"),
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

    def report(self, name, problems, detail=""):
        self.count += 1
        if problems:
            self.failed += 1
            print("FAIL %s:\n    %s" % (name, "\n    ".join(problems)))
            if detail:
                print(textwrap.indent(detail.rstrip(), "    | "))
        else:
            print("ok   %s%s" % (name, (": " + detail) if detail else ""))


def run(argv, env, what):
    try:
        return subprocess.run(argv, env=env, capture_output=True, text=True, errors="replace", timeout=LIMIT)
    except (OSError, subprocess.TimeoutExpired) as error:
        sys.exit("planted_leak_test: %s: %s" % (what, error))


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

def planted_cases(checks, program):
    for case, leaks, says, *not_says in CASES:
        env = base_environment()
        if case == "startup":
            env["CDRC_PLANTED_STARTUP_LEAK"] = "1"
        res = run([program, ARGUMENT.get(case, case)], env, "case " + case)
        output = res.stdout + res.stderr
        problems = []
        if re.search(CHECKER_FAILED, output):
            problems.append("the leak checker failed while it looked (status %d)" % res.returncode)
        elif leaks and (res.returncode == 0 or not re.search(REPORT, output)):
            problems.append("status %d and no leak report: the check or its suppressions hide it" % res.returncode)
        elif not leaks and (res.returncode != 0 or re.search(REPORT, output)):
            problems.append("status %d with a report for a run that loses nothing" % res.returncode)
        for pattern in says:
            if not re.search(pattern, output, re.M):
                problems.append("does not say /%s/" % pattern)
        for pattern in (not_says[0] if not_says else []):
            if re.search(pattern, output, re.M):
                problems.append("says /%s/" % pattern)
        checks.report("planted leak: " + case, problems, output if problems else "")


def hides_a_leak(program, env, what):
    """Whether, under env, the planted g_malloc leak goes unreported or the
    run passes; None when the program did not reach its end (the options
    were refused)."""
    res = run([program, "glib"], env, what)
    output = res.stdout + res.stderr
    if not re.search(r"^done: glib", output, re.M):
        return None
    return res.returncode == 0 or not re.search(r"Direct leak of 4242 byte", output)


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
        hidden = hides_a_leak(program, env, "environment %r" % (values,))
        shown = "%s (%d tests, e.g. %s)" % (
            " ".join("%s=%r" % (v, value) for v, value in zip(SANITIZER_VARIABLES, values)), len(names), names[0])
        if hidden is None:
            problems.append("the planted program does not run under %s" % shown)
            continue
        for name in names:
            listed = [p for p in CHECK_OFF_TESTS if re.fullmatch(p, name)]
            if hidden:
                listed_used.update(listed)
                if not listed:
                    problems.append("%s runs without the leak check, for no reason given in CHECK_OFF_TESTS: %s"
                                    % (name, shown))
            elif listed:
                problems.append("%s is listed in CHECK_OFF_TESTS but its leaks are reported: %s" % (name, shown))
    for pattern in sorted(set(CHECK_OFF_TESTS) - listed_used):
        problems.append("CHECK_OFF_TESTS names %r, but no such test runs without the leak check" % pattern)
    checks.report("every test's environment", problems,
                  "%d tests in %d environments, each run against a planted leak" % (len(tests), len(groups)))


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
    verdicts = {}
    found = {}
    seen = 0
    for path, text in read_tree(source_dir):
        seen += 1
        if path in CHECKS_OWN_FILES:
            continue
        for line in text.splitlines():
            for match in OPTIONS_RUN.finditer(line):
                options = match.group(0)
                if not any(pair.partition("=")[0] in flags for pair in options.split(":")):
                    continue
                if options not in verdicts:
                    verdicts[options] = None
                    for variable in SANITIZER_VARIABLES:
                        hidden = hides_a_leak(program, with_options(base_environment(), variable, options),
                                              "options %r" % options)
                        if hidden:
                            verdicts[options] = variable
                            break
                if verdicts[options]:
                    found.setdefault(path, []).append(options)
    if seen == 0:
        sys.exit("planted_leak_test: no file found under %s" % source_dir)
    problems = []
    for path in sorted(set(found) | set(places)):
        expected = places.get(path, (0, ""))[0]
        if len(found.get(path, [])) != expected:
            problems.append("%s gives options that hide a leak %d times (%s), %d of them with a reason in "
                            "CHECK_OFF_PLACES" % (path, len(found.get(path, [])),
                                                  ", ".join("%r" % o for o in found.get(path, [])), expected))
    if not verdicts:
        problems.append("no options string found in %d files: the search is broken" % seen)
    checks.report("options strings of the tree", problems,
                  "%d different ones in %d files, each run against a planted leak; hiding: %s" % (
                      len(verdicts), seen, ", ".join(sorted("%s in %s" % (o, v) for o, v in verdicts.items() if v))))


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


def hidden_libraries(program, copies, listing, control, suppressions, folder):
    """The libraries (paths under which a copy was placed) whose planted leak
    the suppressions in `suppressions` (with those compiled in) hide, or
    sys.exit when the run does not show the control's leak."""
    env = with_options(base_environment(), "ASAN_OPTIONS", "symbolize=0")
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
    env["CDRC_PLANTED_STARTUP_LEAK"] = "1"
    res = run([program, "libraries", listing], env, "libraries")
    output = res.stdout + res.stderr
    if not re.search(r"^done: libraries \(%d loaded\)" % len(copies), output, re.M):
        sys.exit("planted_leak_test: the planted program did not load the %d copies (status %d):\n%s" % (
            len(copies), res.returncode, output[:3000]))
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
    return sorted(set(copies) - reported)


def suppressions(checks, program, startup_library, suppression_file, build_dir):
    with open(suppression_file, encoding="utf-8") as f:
        entries, problems = suppression_entries(f.read())
    libraries = shared_objects(build_dir)
    if len(libraries) < 100:
        sys.exit("planted_leak_test: only %d shared objects found in %s" % (len(libraries), LIBRARY_FOLDERS))
    work = tempfile.mkdtemp(prefix="cdrc-planted-libraries-")
    try:
        folder = os.path.join(work, "copies")
        control = "/control/libcdrc-planted-control.so"
        copies = libraries + [control]
        for path in copies:
            os.makedirs(os.path.dirname(folder + path), exist_ok=True)
            shutil.copyfile(startup_library, folder + path)
        listing = os.path.join(work, "copies.txt")
        with open(listing, "w") as f:
            f.write("".join(folder + path + "\n" for path in copies))
        empty = os.path.join(work, "none.supp")
        open(empty, "w").close()
        compiled_in = hidden_libraries(program, copies, listing, control, empty, folder)
        allowed = {path for path in compiled_in if os.path.basename(path) in LIBRARY_SUPPRESSIONS}
        for path in sorted(set(compiled_in) - allowed):
            problems.append("the compiled-in suppressions hide every leak of %s, which LIBRARY_SUPPRESSIONS does "
                            "not name" % path)
        for name in sorted(set(LIBRARY_SUPPRESSIONS) - {os.path.basename(p) for p in allowed}):
            problems.append("LIBRARY_SUPPRESSIONS names %s, but no compiled-in suppression hides it" % name)
        for number, entry, _ in entries:
            alone = os.path.join(work, "entry-%d.supp" % number)
            with open(alone, "w") as f:
                f.write(entry + "\n")
            hidden = sorted(set(hidden_libraries(program, copies, listing, control, alone, folder)) - set(compiled_in))
            if hidden:
                problems.append("%s line %d: %r hides every leak of %d libraries: %s" % (
                    SUPPRESSION_FILE, number, entry, len(hidden), ", ".join(hidden[:5])))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.report("suppressions", problems, "%d entries of %s and those compiled in, each run against leaks planted "
                  "in copies of a library at the paths of %d shared objects; compiled in, whole: %s" % (
                      len(entries), SUPPRESSION_FILE, len(libraries), ", ".join(compiled_in)))


# --- the leak checker's interface ---------------------------------------------

def sources_using_the_interface(source_dir):
    """Problems: the C and C++ sources, but the two allowed, that name the
    leak checker's interface."""
    return ["%s uses the leak checker's interface" % path for path, text in read_tree(source_dir)
            if path.endswith((".c", ".cc", ".cpp", ".h", ".hpp", ".inc")) and path not in INTERFACE_USERS
            and INTERFACE_IN_SOURCE.search(text)]


def interface_users(checks, source_dir, build_dir):
    problems = sources_using_the_interface(source_dir)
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
    checks.report("the leak checker's interface", problems,
                  "%d objects read, used only by %s" % (len(objects), ", ".join(sorted(allowed_seen))))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--startup-library", required=True)
    parser.add_argument("--suppressions", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--ctest", required=True)
    opts = parser.parse_args()
    for path in (opts.program, opts.startup_library, opts.suppressions, opts.source, opts.build, opts.ctest):
        if not os.path.exists(path):
            sys.exit("planted_leak_test: %s is missing" % path)
    checks = Checks()
    planted_cases(checks, opts.program)
    environments(checks, opts.program, opts.ctest, opts.build)
    options_strings(checks, opts.program, opts.source)
    suppressions(checks, opts.program, opts.startup_library, opts.suppressions, opts.build)
    interface_users(checks, opts.source, opts.build)
    print("%d of %d checks failed" % (checks.failed, checks.count))
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
