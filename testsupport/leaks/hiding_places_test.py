#!/usr/bin/env python3
"""The checks of planted_leak_test.py find what hides a leak however it is
written: each case below puts one way of hiding a leak into a small tree or
suppression file of its own and must be reported by the check it names,
while the same check finds nothing in the case's clean twin.

  hiding_places_test.py --program PROGRAM --startup-library LIBRARY --build BUILD_DIR
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted_leak_test as check  # noqa: E402


class Recorder:
    def __init__(self):
        self.problems = []

    def report(self, name, problems, detail=""):
        self.problems += problems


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
    return check.sources_using_the_interface(tree({"core/Quiet.cpp": text}))


def suppression_file_problems(opts, text):
    return check.suppression_entries(text)[1]


LIBRARY_SCANS = {}


def library_problems(opts, text):
    # Each scan copies a library to thousands of places: one per file text.
    if text in LIBRARY_SCANS:
        return LIBRARY_SCANS[text]
    path = os.path.join(tree({}), "lsan.supp")
    with open(path, "w") as f:
        f.write(text)
    recorder = Recorder()
    check.suppressions(recorder, opts.program, opts.startup_library, path, opts.build)
    LIBRARY_SCANS[text] = recorder.problems
    return recorder.problems


COMMENT = "# Qt Quick's pixmap cache keeps its images (QQuickPixmap::load) by design.\n"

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
    ("a whole library named without lib or .so", library_problems,
     "# D-Bus keeps its connections (dbus).\nleak:dbus\n", COMMENT + "leak:QQuickPixmap::load\n", "libdbus"),
    ("a whole library named by its folder and a wildcard", library_problems,
     "# GStreamer's plug-ins (gstreamer-1.0/*).\nleak:gstreamer-1.0/*\n", COMMENT + "leak:QQuickPixmap::load\n",
     "gstreamer-1.0/"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--startup-library", required=True)
    parser.add_argument("--build", required=True)
    opts = parser.parse_args()
    try:
        failed = run_cases(opts)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    print("%d of %d cases failed" % (failed, len(CASES)))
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
