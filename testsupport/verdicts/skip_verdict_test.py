#!/usr/bin/env python3
"""CTest's verdict on a test that can skip follows the run's status: a run
that skipped cases and failed none shows as skipped, and a run that failed
(a case failed, or the leak check at exit found a leak after the cases ran)
shows as failed, whatever its output says.

For each kind of entry of the build that can skip, the QML test runner's and
the GoogleTest programs', a CTest folder of this test's own registers cases
with the properties that CTest gives those entries (as
`ctest --show-only=json-v1` lists them): a QML file and a test program whose
cases pass, skip, fail or lose memory on purpose. And no entry of the build
decides a skip by its output alone (SKIP_REGULAR_EXPRESSION).

  skip_verdict_test.py --ctest CTEST --build BUILD_DIR --program PLANTED --qml-runner RUNNER
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

LIMIT = 600
# The properties by which CTest decides an entry's verdict from its run.
VERDICT_PROPERTIES = ("SKIP_REGULAR_EXPRESSION", "SKIP_RETURN_CODE", "PASS_REGULAR_EXPRESSION",
                      "FAIL_REGULAR_EXPRESSION", "WILL_FAIL")
# The properties a case takes from the entries of its kind besides those.
RUN_PROPERTIES = ("ENVIRONMENT", "ENVIRONMENT_MODIFICATION")

QML_FUNCTIONS = {
    "passes": "function test_passes() { compare(1 + 1, 2) }",
    "skips": "function test_skips() { skip(\"skipped on purpose\") }",
    "fails": "function test_fails() { fail(\"failed on purpose\") }",
}

# (case, kind, the QML file's functions or the program's cases, CTest's
# verdict, what the run's output must say)
CASES = [
    ("qml_skip_and_fail", "qml", ["skips", "fails"], "Failed",
     [r"^SKIP   : \S*Planted::test_skips\(\) skipped on purpose",
      r"^FAIL!  : \S*Planted::test_fails\(\) failed on purpose", r"^Totals: 2 passed, 1 failed, 1 skipped"]),
    ("qml_skip", "qml", ["passes", "skips"], "Skipped",
     [r"^SKIP   : \S*Planted::test_skips\(\)", r"^Totals: 3 passed, 0 failed, 1 skipped"]),
    ("gtest_skip_and_fail", "gtest", ["Planted.Skips", "Planted.Fails"], "Failed",
     [r"\[  SKIPPED \] Planted\.Skips", r"\[  FAILED  \] Planted\.Fails"]),
    ("gtest_skip_and_leak", "gtest", ["Planted.Skips", "Planted.Leaks"], "Failed",
     [r"\[  SKIPPED \] Planted\.Skips", r"\[       OK \] Planted\.Leaks",
      r"Direct leak of 4949 byte\(s\) in 1 object\(s\)"]),
    ("gtest_skip", "gtest", ["Planted.Passes", "Planted.Skips"], "Skipped", [r"\[  SKIPPED \] Planted\.Skips"]),
    ("gtest_pass", "gtest", ["Planted.Passes"], "Passed", [r"\[  PASSED  \] 1 test"]),
]


def run(argv, what, **kwargs):
    try:
        return subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=LIMIT, **kwargs)
    except (OSError, subprocess.TimeoutExpired) as error:
        sys.exit("skip_verdict_test: %s: %s" % (what, error))


def entries(ctest, build_dir):
    res = run([ctest, "--test-dir", build_dir, "--show-only=json-v1"], "ctest --show-only")
    if res.returncode != 0:
        sys.exit("skip_verdict_test: ctest --show-only failed (%d):\n%s" % (res.returncode, res.stderr))
    tests = json.loads(res.stdout).get("tests", [])
    if not tests:
        sys.exit("skip_verdict_test: CTest lists no test in %s" % build_dir)
    return [(t["name"], t.get("command", []), {p["name"]: p["value"] for p in t.get("properties", [])})
            for t in tests]


def kind_of(command, runner):
    if command and command[0] == runner:
        return "qml"
    if any(argument.startswith("--gtest_filter=") for argument in command):
        return "gtest"
    return None


def verdict_properties(properties):
    return tuple((p, json.dumps(properties[p])) for p in VERDICT_PROPERTIES if p in properties)


def cmake_argument(value):
    return "[==[%s]==]" % value


def write_cases(folder, program, runner, kinds):
    """A CTestTestfile.cmake of every case, with the properties of its kind."""
    lines = []
    for case, kind, parts, _, _ in CASES:
        if kind == "qml":
            qml = os.path.join(folder, case + ".qml")
            with open(qml, "w") as f:
                f.write("import QtTest\n\nTestCase {\n    name: \"Planted\"\n%s}\n"
                        % "".join("    %s\n" % QML_FUNCTIONS[p] for p in parts))
            command = [runner, "-input", qml]
        else:
            command = [program, "--gtest_filter=" + ":".join(parts), "--gtest_also_run_disabled_tests"]
        lines.append("add_test(%s %s)" % (cmake_argument(case), " ".join(cmake_argument(a) for a in command)))
        properties = []
        for name, value in sorted(kinds[kind].items()):
            if isinstance(value, list):
                value = ";".join(value)
            elif isinstance(value, bool):
                value = "ON" if value else "OFF"
            properties.append("%s %s" % (name, cmake_argument(value)))
        if properties:
            lines.append("set_tests_properties(%s PROPERTIES %s)" % (cmake_argument(case), " ".join(properties)))
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        f.write("\n".join(lines) + "\n")


def outputs(log):
    """{case: what its run printed}, from CTest's LastTest.log."""
    found = {}
    for case, *_ in CASES:
        match = re.search(r"^[0-9]+/[0-9]+ Test: %s\n.*?^Output:\n-+\n(.*?)<end of output>" % re.escape(case),
                          log, re.S | re.M)
        found[case] = match.group(1) if match else ""
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--qml-runner", required=True)
    opts = parser.parse_args()
    for path in (opts.ctest, opts.build, opts.program, opts.qml_runner):
        if not os.path.exists(path):
            sys.exit("skip_verdict_test: %s is missing" % path)

    problems = []
    by_kind = {"qml": {}, "gtest": {}}
    by_output = {}
    listed = entries(opts.ctest, opts.build)
    for name, command, properties in listed:
        if "SKIP_REGULAR_EXPRESSION" in properties:
            by_output.setdefault(json.dumps(properties["SKIP_REGULAR_EXPRESSION"]), []).append(name)
        kind = kind_of(command, opts.qml_runner)
        if kind:
            by_kind[kind].setdefault(verdict_properties(properties), []).append((name, properties))
    for expression, names in sorted(by_output.items()):
        problems.append("%d entries decide a skip by their output alone (SKIP_REGULAR_EXPRESSION %s), e.g. %s" % (
            len(names), expression, ", ".join(names[:3])))
    kinds = {}
    for kind, groups in by_kind.items():
        if not groups:
            sys.exit("skip_verdict_test: no entry of kind %s among the %d CTest lists" % (kind, len(listed)))
        if len(groups) > 1:
            problems.append("the %s entries decide their verdicts in %d ways: %s" % (
                kind, len(groups), "; ".join("%s (%s)" % (names[0][0], dict(key) or "no property")
                                             for key, names in groups.items())))
        name, properties = next(iter(groups.values()))[0]
        kinds[kind] = {p: properties[p] for p in VERDICT_PROPERTIES + RUN_PROPERTIES if p in properties}
        print("%s entries (%d, e.g. %s): %s" % (kind, sum(len(n) for n in groups.values()), name,
                                                dict(next(iter(groups))) or "no verdict property"))

    with tempfile.TemporaryDirectory(prefix="cdrc-skip-verdicts-") as folder:
        write_cases(folder, opts.program, opts.qml_runner, kinds)
        res = run([opts.ctest, "--test-dir", folder, "-j", str(len(CASES))], "ctest of the cases")
        log_path = os.path.join(folder, "Testing", "Temporary", "LastTest.log")
        log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    verdicts = dict(re.findall(r"Test +#[0-9]+: (\S+) \.+ *(?:\*\*\*)?(\w+(?: \w+)?)", res.stdout))
    printed = outputs(log)
    failed = 0
    for case, _, _, expected, says in CASES:
        case_problems = []
        if verdicts.get(case) != expected:
            case_problems.append("CTest says %s, not %s" % (verdicts.get(case, "nothing"), expected))
        for pattern in says:
            if not re.search(pattern, printed[case], re.M):
                case_problems.append("its run does not say /%s/" % pattern)
        if case_problems:
            failed += 1
            print("FAIL %s:\n    %s\n%s" % (case, "\n    ".join(case_problems),
                                           textwrap.indent(printed[case].rstrip() or "(no output)", "    | ")))
        else:
            print("ok   %s: %s" % (case, expected))
    if len(verdicts) != len(CASES):
        problems.append("CTest gave %d verdicts for %d cases:\n%s" % (len(verdicts), len(CASES), res.stdout))
    for problem in problems:
        print("FAIL %s" % problem)
    print("%d of %d cases failed, %d other problems" % (failed, len(CASES), len(problems)))
    sys.exit(1 if failed or problems else 0)


if __name__ == "__main__":
    main()
