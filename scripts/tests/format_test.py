#!/usr/bin/env python3
"""scripts/check-format.sh on small trees of its own: it checks every C and
C++ file under the root, tracked by git or not and in a git checkout or not,
leaves build and hidden folders out, and fails when a file is not laid out,
when there is no file to check, and when clang-format is missing or fails.

  format_test.py [SCRIPT]   (default: the check-format.sh beside this folder)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, "..", "check-format.sh")
LIMIT = 600

GOOD = "int main() { return 0; }\n"
BAD = "int  main( ){return 0;}\n"
STYLE = "BasedOnStyle: Google\nColumnLimit: 100\n"
CRASHING = "#!/bin/sh\nkill -SEGV $$\n"

CASES = [
    {"name": "laid out, outside git", "files": {"a.cpp": GOOD, "lib/b.h": GOOD}, "passes": True,
     "says": [r"^source_format: 2 C and C\+\+ files laid out as \.clang-format says$"]},
    {"name": "an untracked file not laid out, outside git", "files": {"a.cpp": GOOD, "lib/new.cpp": BAD},
     "passes": False, "says": [r"not laid out as \.clang-format says: \./lib/new\.cpp",
                               r"1 of 2 C and C\+\+ files are not laid out"]},
    {"name": "an untracked file not laid out, in a git checkout", "git": ["a.cpp"],
     "files": {"a.cpp": GOOD, "lib/new.cc": BAD, "lib/new.hpp": BAD}, "passes": False,
     "says": [r"not laid out as \.clang-format says: \./lib/new\.cc", r"not laid out as .*: \./lib/new\.hpp"]},
    {"name": "files not laid out only in build and hidden folders",
     "files": {"a.c": GOOD, "build/gen.cpp": BAD, "build-release/gen.cpp": BAD, "out/CMakeCache.txt": "",
               "out/gen.cpp": BAD, ".cache/x.cpp": BAD, "deep/bld/CMakeCache.txt": "", "deep/bld/y.h": BAD},
     "passes": True, "says": [r"^source_format: 1 C and C\+\+ files laid out"]},
    {"name": "no C or C++ file", "files": {"notes.txt": "text\n", "build/gen.cpp": GOOD}, "passes": False,
     "says": [r"no C or C\+\+ file under /.*: nothing to check"]},
    {"name": "a .clang-format clang-format cannot read", "files": {"a.cpp": GOOD},
     "style": "BasedOnStyle: Google\nNoSuchKey: 3\n", "passes": False,
     "says": [r"unknown key 'NoSuchKey'", r"clang-format failed \(above\)"]},
    {"name": "clang-format missing", "files": {"a.cpp": GOOD}, "without_clang_format": True, "passes": False,
     "says": [r"clang-format is not installed"]},
    {"name": "clang-format crashing", "files": {"a.cpp": GOOD, "b.cpp": BAD}, "clang_format": CRASHING,
     "passes": False, "says": [r"clang-format failed \(status 139\)", r"clang-format failed \(above\)"]},
]


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def tools_without(root, names):
    """Links to every program of /usr/bin and /bin but the names given."""
    tools = os.path.join(root, "system")
    os.makedirs(tools)
    for folder in ("/usr/bin", "/bin"):
        for name in os.listdir(folder):
            link = os.path.join(tools, name)
            if name not in names and not os.path.lexists(link):
                os.symlink(os.path.join(folder, name), link)
    return tools


def run_case(top, tools, case):
    root = os.path.join(top, re.sub(r"[^a-z0-9]+", "-", case["name"].lower()))
    tree = os.path.join(root, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(SCRIPT, os.path.join(tree, "scripts", "check-format.sh"))
    write(os.path.join(tree, ".clang-format"), case.get("style", STYLE))
    for name, text in case["files"].items():
        write(os.path.join(tree, name), text)
    if "git" in case:
        for args in (["init", "-q"], ["add", "--", *case["git"]]):
            subprocess.run(["git", "-C", tree, *args], check=True, env=dict(os.environ, HOME=root))
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    if "clang_format" in case:
        write(os.path.join(bin_dir, "clang-format"), case["clang_format"], 0o755)
    elif not case.get("without_clang_format"):
        os.symlink(shutil.which("clang-format"), os.path.join(bin_dir, "clang-format"))
    env = {"PATH": bin_dir + ":" + tools, "HOME": root, "TMPDIR": root}
    res = subprocess.run(["bash", os.path.join(tree, "scripts", "check-format.sh")], env=env,
                         capture_output=True, text=True, timeout=LIMIT)
    output = res.stdout + res.stderr
    problems = []
    if case["passes"] != (res.returncode == 0):
        problems.append("ended with status %d, expected %s" % (res.returncode, "0" if case["passes"] else "a failure"))
    for pattern in case["says"]:
        if not re.search(pattern, output, re.M):
            problems.append("does not say /%s/" % pattern)
    return problems, output


def main():
    for needed in (SCRIPT, shutil.which("clang-format"), shutil.which("git")):
        if not needed or not os.path.exists(needed):
            sys.exit("format_test: %s is missing" % (needed or "clang-format or git"))
    failed = 0
    with tempfile.TemporaryDirectory(prefix="cdrc-format-test-") as top:
        tools = tools_without(top, ("clang-format",))
        for case in CASES:
            problems, output = run_case(top, tools, case)
            if problems:
                failed += 1
                print("FAIL %s: %s\n%s" % (case["name"], "; ".join(problems),
                                           textwrap.indent(output.rstrip(), "    | ")))
            else:
                print("ok   %s" % case["name"])
    print("%d of %d cases failed" % (failed, len(CASES)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
