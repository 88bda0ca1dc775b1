#!/usr/bin/env python3
"""The checks of planted_leak_test.py find what hides a leak however it is
written: each case below puts one way of hiding a leak into a small tree or
suppression file of its own and must be reported by the check it names,
while the same check finds nothing in the case's clean twin.

And the checks' verdicts hold however a run of the leak check ends: a
verdict that something hides a leak holds only when it repeats, and a run
whose check did not complete is reported as such, with what it printed
(the cases of ODD_RUNS, each with a stand-in of the planted program whose
first run ends oddly).

  hiding_places_test.py --program PROGRAM --ways-program PROGRAM --startup-library LIBRARY
                        --source SOURCE_DIR --build BUILD_DIR
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted_leak_test as check  # noqa: E402


class Recorder:
    def __init__(self):
        self.problems = []
        self.notes = []

    def report(self, name, problems, detail="", notes=()):
        self.problems += problems
        self.notes += notes


WORK = tempfile.mkdtemp(prefix="cdrc-hiding-places-")


def tree(files):
    """A new folder of WORK holding `files` ({relative path: text})."""
    top = tempfile.mkdtemp(dir=WORK)
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
        with open(os.path.join(top, path), "w") as f:
            f.write(text)
    return top


def options_problems(opts, text):
    recorder = Recorder()
    check.options_strings(recorder, opts.program, tree({"scripts/probe.sh": text}), places={})
    return recorder.problems


def source_problems(opts, text):
    return check.source_checks(tree({"core/Quiet.cpp": text}), exits={})


def test_source_problems(opts, text):
    return check.source_checks(tree({"core/tests/QuietTest.cpp": text}), exits={})


def suppression_file_problems(opts, text):
    return check.suppression_entries(text)[1]


def with_compiled_in(opts, extra):
    """The text of the compiled-in suppressions' source with `extra` added to
    its list."""
    with open(os.path.join(opts.source, check.COMPILED_IN), encoding="utf-8") as f:
        source = f.read()
    if ')supp"' not in source:
        sys.exit("hiding_places_test: %s holds no suppression list R\"supp(...)supp\"" % check.COMPILED_IN)
    return source.replace(')supp"', extra + ')supp"')


def compiled_in_problems(opts, extra):
    top = tree({check.COMPILED_IN: with_compiled_in(opts, extra)})
    return check.suppression_entries(check.compiled_in_suppressions(top))[1]


def suppression_lists(opts, text, compiled_extra):
    """What the suppression checks read from a tree whose suppression file
    holds `text` and whose compiled-in list has `compiled_extra` added."""
    top = tree({check.COMPILED_IN: with_compiled_in(opts, compiled_extra), "lsan.supp": text})
    return check.suppression_lists(os.path.join(top, "lsan.supp"), top)


def library_problems(opts, text, program=None):
    entries, compiled_text, compiled, problems = suppression_lists(opts, text, "")
    recorder = Recorder()
    found, _, _ = check.library_suppressions(program or opts.program, opts.startup_library, opts.build, entries,
                                             compiled_text, compiled, recorder.notes)
    recorder.problems = problems + found
    return recorder


def way_problems(opts, text, compiled_extra):
    entries, compiled_text, compiled, problems = suppression_lists(opts, text, compiled_extra)
    return problems + check.way_suppressions(opts.ways_program, entries, compiled_text, compiled, [])


def library_scan_problems(opts, text):
    return library_problems(opts, text).problems


def file_way_problems(opts, text):
    return way_problems(opts, text, "")


def compiled_in_way_problems(opts, extra):
    return way_problems(opts, "", extra)


COMMENT = "# Qt Quick's pixmap cache keeps its images (QQuickPixmap::load) by design.\n"
CLEAN_FILE = COMMENT + "leak:QQuickPixmap::load\n"

# (case, check, what hides a leak, its clean twin, what the report must name)
CASES = [
    ("the check switched off with another spelling of no", options_problems,
     "export ASAN_OPTIONS=detect_leaks=no\n", "export ASAN_OPTIONS=detect_leaks=1\n", "detect_leaks=no"),
    ("the check at exit left out", options_problems,
     "export ASAN_OPTIONS=leak_check_at_exit=0\n", "export ASAN_OPTIONS=leak_check_at_exit=1\n",
     "leak_check_at_exit=0"),
    ("leaks printed but the run passing", options_problems,
     "export LSAN_OPTIONS=exitcode=0\n", "export LSAN_OPTIONS=exitcode=23\n", "exitcode=0"),
    ("the check off in the middle of other options", options_problems,
     "env ASAN_OPTIONS=abort_on_error=0:detect_leaks=false:strict_string_checks=1 \"$@\"\n",
     "env ASAN_OPTIONS=abort_on_error=0:strict_string_checks=1 \"$@\"\n", "detect_leaks=false"),
    ("a scope of the program that the check does not see", source_problems,
     "#include <sanitizer/lsan_interface.h>\nvoid Quiet() { __lsan::ScopedDisabler off; }\n",
     "void Quiet() {}\n", "core/Quiet.cpp"),
    ("a block the check is told to ignore", source_problems,
     "extern \"C\" void __lsan_ignore_object(const void*);\nvoid Keep(void* p) { __lsan_ignore_object(p); }\n",
     "void Keep(void*) {}\n", "core/Quiet.cpp"),
    ("an entry put under another entry's comment", suppression_file_problems,
     COMMENT + "leak:QQuickPixmap::load\nleak:g_main_context_new\n", COMMENT + "leak:QQuickPixmap::load\n",
     "g_main_context_new"),
    ("an entry whose comment does not name it", suppression_file_problems,
     "# GLib's main loop keeps its context.\nleak:g_main_context_new_with_flags\n",
     "# GLib's main loop keeps its context (g_main_context_new_with_flags).\nleak:g_main_context_new_with_flags\n",
     "g_main_context_new_with_flags"),
    ("a whole library named without lib or .so", library_scan_problems,
     "# D-Bus keeps its connections (dbus).\nleak:dbus\n", CLEAN_FILE, "libdbus"),
    ("a function of the program named", file_way_problems,
     "# Every object made with operator new.\nleak:operator new\n", CLEAN_FILE, "made through new"),
    ("a function of the program named in the compiled-in list", compiled_in_way_problems,
     "# Every object made with operator new.\nleak:operator new\n", "", "made through new"),
    ("a compiled-in entry whose comment does not name it", compiled_in_problems,
     "# GLib's main loop keeps its context.\nleak:g_main_context_new_with_flags\n",
     "# GLib's main loop keeps its context (g_main_context_new_with_flags).\nleak:g_main_context_new_with_flags\n",
     "g_main_context_new_with_flags"),
    ("a test ending its process with _exit", test_source_problems,
     "void End() { lose(); ::_exit(0); }\n", "void End() { lose(); cdrc::testsupport::ExitAfterLeakCheck(0); }\n",
     "core/tests/QuietTest.cpp"),
    ("a test ending its process with std::_Exit", test_source_problems,
     "void End() { lose(); std::_Exit(0); }\n", "void End() { lose(); cdrc::testsupport::ExitAfterLeakCheck(0); }\n",
     "core/tests/QuietTest.cpp"),
    ("a test ending its process with quick_exit", test_source_problems,
     "void End() { lose(); std::quick_exit(0); }\n", "void End() { lose(); std::exit(0); }\n",
     "core/tests/QuietTest.cpp"),
    ("a whole library named by its folder and a wildcard", library_scan_problems,
     "# GStreamer's plug-ins (gstreamer-1.0/*).\nleak:gstreamer-1.0/*\n", CLEAN_FILE, "gstreamer-1.0/"),
]


# A stand-in of the planted program whose first run with the argument ARGUMENT
# ends as MODE says, and every other run is the planted program's own:
# "drop PATTERN" leaves out of the report every block whose lines name PATTERN
# (as when the checker's conservative scan finds a stale copy of a pointer);
# "checker-fails" ends as a checker that fails while it looks; "killed" is
# killed once it has done its work.
ODD_PROGRAM = r'''#!%(python)s
import os, re, signal, subprocess, sys
PROGRAM, ARGUMENT, MODE, PATTERN, COUNT = %(program)r, %(argument)r, %(mode)r, %(pattern)r, %(count)r
if sys.argv[1:2] != [ARGUMENT] or os.path.exists(COUNT):
    os.execv(PROGRAM, [PROGRAM] + sys.argv[1:])
open(COUNT, "w").close()
env = dict(os.environ)
if MODE != "drop":
    env["LSAN_OPTIONS"] = env.get("LSAN_OPTIONS", "") + ":detect_leaks=0"
res = subprocess.run([PROGRAM] + sys.argv[1:], env=env, capture_output=True, text=True, errors="replace")
sys.stdout.write(res.stdout)
sys.stdout.flush()
if MODE == "drop":
    blocks = re.split(r"(?=^(?:Direct|Indirect) leak of )", res.stderr, flags=re.M)
    sys.stderr.write("".join(b for b in blocks if PATTERN not in b.split("\n\n")[0]))
    sys.exit(res.returncode)
sys.stderr.write(res.stderr)
sys.stderr.flush()
if MODE == "checker-fails":
    sys.stderr.write("Tracer caught signal 11: addr=0x0 pc=0x0 sp=0x0\n"
                     "==1==LeakSanitizer has encountered a fatal error.\n")
    sys.exit(1)
os.kill(os.getpid(), signal.SIGKILL)
'''


def odd_program(opts, argument, mode, pattern=""):
    top = tree({})
    path = os.path.join(top, "odd-program")
    with open(path, "w") as f:
        f.write(ODD_PROGRAM % dict(python=sys.executable, program=opts.program, argument=argument, mode=mode,
                                   pattern=pattern, count=os.path.join(top, "ran")))
    os.chmod(path, 0o700)
    return path


def odd_options(opts, mode, pattern=""):
    recorder = Recorder()
    check.options_strings(recorder, odd_program(opts, "glib", mode, pattern),
                          tree({"scripts/probe.sh": "export ASAN_OPTIONS=detect_leaks=1\n"}), places={})
    return recorder


def odd_planted_case(opts, mode, pattern=""):
    recorder = Recorder()
    check.planted_cases(recorder, odd_program(opts, "glib", mode, pattern), [c for c in check.CASES if c[0] == "glib"])
    return recorder


def odd_library_scan(opts, mode, pattern=""):
    return library_problems(opts, "", odd_program(opts, "libraries", mode, pattern))


# (case, check, mode, what the check's problems must say (none: it finds no
# problem), what its notes must say). A verdict that a run hides a leak holds
# only when it repeats; a run that did not complete its check is reported as
# that, with what it printed.
ODD_RUNS = [
    ("one run of a clean option that does not show the leak", odd_options, ("drop", "4242 byte"), [],
     [r"did not show the leak", r"options 'detect_leaks=1'"]),
    ("one run of a planted leak that does not show it", odd_planted_case, ("drop", "4242 byte"), [],
     [r"did not show the leak", r"planted leak: glib"]),
    ("one run of the library scan that misses a copy", odd_library_scan, ("drop", "libcdrc_planted_startup_leak"),
     [], [r"libcdrc_planted_startup_leak\.so was not reported in 1 of"]),
    ("a run whose checker fails while it looks", odd_options, ("checker-fails",),
     [r"the leak check did not complete", r"\| .*LeakSanitizer has encountered a fatal error"], []),
    ("a run killed before its check", odd_options, ("killed",),
     [r"the leak check did not complete", r"killed by signal 9", r"\| done: glib"], []),
]


def run_odd_runs(opts):
    failed = 0
    for name, find, mode, says, notes in ODD_RUNS:
        recorder = find(opts, *mode)
        problems = []
        if not says and recorder.problems:
            problems.append("reported: %s" % recorder.problems)
        for pattern in says:
            if not any(re.search(pattern, p) for p in recorder.problems):
                problems.append("no problem says /%s/; the check said: %s" % (pattern, recorder.problems or "nothing"))
        for pattern in notes:
            if not any(re.search(pattern, n) for n in recorder.notes):
                problems.append("no note says /%s/; its notes: %s" % (pattern, recorder.notes or "none"))
        if problems:
            failed += 1
            print("FAIL %s:\n    %s" % (name, "\n    ".join(problems)))
        else:
            print("ok   %s" % name)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--ways-program", required=True)
    parser.add_argument("--startup-library", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    opts = parser.parse_args()
    try:
        failed = run_cases(opts) + run_odd_runs(opts)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    print("%d of %d cases failed" % (failed, len(CASES) + len(ODD_RUNS)))
    sys.exit(1 if failed else 0)


def run_cases(opts):
    failed = 0
    for name, find, hiding, clean, names in CASES:
        found = find(opts, hiding)
        twin = find(opts, clean)
        problems = []
        if not any(names in p for p in found):
            problems.append("not reported (naming %r); the check said: %s" % (names, found or "nothing"))
        if twin:
            problems.append("the clean twin is reported too: %s" % twin)
        if problems:
            failed += 1
            print("FAIL %s:\n    %s" % (name, "\n    ".join(problems)))
        else:
            print("ok   %s: %s" % (name, [p for p in found if names in p][0]))
    return failed


if __name__ == "__main__":
    main()
