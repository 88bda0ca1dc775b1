#!/usr/bin/env python3
"""scripts/check-runtime-deps.sh against stand-in tools: it passes when every
tool answers and the install list is complete, and fails, saying why, when a
tool fails, when a program or Xvfb it needs is missing, when a run starts
nothing, when a source yields nothing, and when a package is dropped from the
list.

The check runs in a small world of its own: a source tree holding a copy of
the script and a stand-in of scripts/with-xvfb, a build of copies of
/usr/bin/true (and, where a case asks for it, a copy of the system's Python,
which needs a library that /usr/bin/true does not: the expat library, a
package of its own), a QML folder with one module, a folder of Qt catalogues,
and on PATH stand-ins of awk, dpkg, dpkg-query, ldd, readelf, qtpaths6, strace
and Xvfb (each in the mode a case gives) before links to the machine's other
tools.

  runtime_deps_test.py [SCRIPT]   (default: the check-runtime-deps.sh beside this folder)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, "..", "check-runtime-deps.sh")
TRUE = "/usr/bin/true"
# A second kind of built file: the system's Python (which the check itself
# runs) needs the expat library besides the C library.
OTHER = os.path.realpath("/usr/bin/python3")
OTHER_LIBRARY = "libexpat.so"
STANDIN_NAMES = ("awk", "dpkg", "dpkg-query", "ldd", "readelf", "qtpaths6", "strace", "Xvfb")
PROGRAMS = ("app/cindrel-client", "app/tests/qml/app_qml_tests", "app/tests/qml/app_qml_preview",
            "testsupport/standin/cdrc-standin")
RUNS = ("QML test OnboardingGuide (offscreen)", "QML test EncryptDialogs (offscreen, Chinese)",
        "interface preview (xcb, web engine)", "program start-up (xcb)")
# What the runs yield beside their own sources.
RUN_SOURCES = ("Qt catalogues",)
# Every tool the check runs, with each run's program, is bounded by a few
# minutes even on a loaded machine.
LIMIT = 900

DPKG = r'''#!/usr/bin/python3
# dpkg -S over a fixed table: the fake QML folder is qml-fake's, the fake Qt
# catalogues qt-fake-l10n's, the C library libc6's, the expat library
# expat-fake's in the cases with a second kind of built file, any other system
# file libsystem's.
import os, sys
MODE = %(mode)r
QML = %(qml)r
CATALOGUES = %(catalogues)r
OTHER_LIBRARY = %(other_library)r
if MODE == "broken":
    sys.stderr.write("dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 1:\n no package name\n")
    sys.exit(2)
if sys.argv[1:2] != ["-S"]:
    sys.exit("stand-in dpkg: only -S")
def owner(p):
    if MODE == "knows-nothing":
        return None
    if p.startswith(QML + "/"):
        return "qml-fake"
    if p.startswith(CATALOGUES + "/"):
        return "qt-fake-l10n"
    if os.path.basename(p).startswith(("libc.so", "ld-linux")):
        return "libc6"
    if OTHER_LIBRARY and os.path.basename(p).startswith(OTHER_LIBRARY):
        return "expat-fake"
    if p.startswith(("/usr/", "/lib", "/bin/", "/etc/")):
        return "libsystem"
    return None
status = 0
for p in sys.argv[2:]:
    pkg = owner(p)
    if pkg:
        print("%%s: %%s" %% (pkg, p))
    else:
        sys.stderr.write("dpkg-query: no path found matching pattern %%s\n" %% p)
        status = 1
sys.exit(status)
'''

DPKG_QUERY = r'''#!/usr/bin/python3
# The installed packages: libc6 is part of every system; qml-fake-dev
# brings qml-fake.
rows = [
    ("libc6", "required", ""),
    ("libsystem", "optional", ""),
    ("expat-fake", "optional", "libc6"),
    ("qml-fake", "optional", "libc6"),
    ("qml-fake-dev", "optional", "qml-fake (= 1.0)"),
    ("qt-fake-l10n", "optional", ""),
]
for name, priority, depends in rows:
    print("\t".join([name, "install ok installed", "no", priority, "", depends, ""]))
'''

LDD = r'''#!/bin/sh
if [ %(mode)s = broken ]; then
  echo "ldd: exited with unknown exit code (139)" >&2
  exit 1
fi
exec /usr/bin/ldd "$@"
'''

# awk that hands its output on in two writes with a pause between them, as
# awk does with an output larger than its buffer: text written by processes
# side by side into one file can then come between the two.
SPLIT_WRITING_AWK = r'''#!/usr/bin/python3
import os, subprocess, sys, time
res = subprocess.run(["/usr/bin/awk", *sys.argv[1:]], stdout=subprocess.PIPE)
half = len(res.stdout) // 2
os.write(1, res.stdout[:half])
time.sleep(0.05)
os.write(1, res.stdout[half:])
sys.exit(res.returncode)
'''

READELF = r'''#!/usr/bin/python3
# readelf whose messages follow the locale as gettext's do: any locale but C
# (or POSIX) gets them translated. "bare-tags" writes the dynamic section's
# tags without their parentheses ("0x...01 NEEDED" for "0x...01 (NEEDED)");
# "one-kind-each" gives every file a run path of its own, so that no two files
# need the same.
import os, re, subprocess, sys
MODE = %(mode)r
if MODE == "broken":
    sys.stderr.write("readelf: Error: the stand-in's file could not be read\n")
    sys.exit(1)
res = subprocess.run(["/usr/bin/readelf", *sys.argv[1:]], capture_output=True, text=True)
locale = os.environ.get("LC_ALL") or os.environ.get("LC_MESSAGES") or os.environ.get("LANG") or "C"
out = res.stdout
if MODE == "translated" or locale.split(".")[0] not in ("C", "POSIX"):
    out = re.sub(r"^File: ", "Datei: ", out, flags=re.M)
if MODE == "bare-tags":
    out = re.sub(r"^( *0x[0-9a-f]+) \(([A-Z_0-9]+)\)", r"\1 \2", out, flags=re.M)
if MODE == "one-kind-each":
    lines, current = [], None
    for line in out.splitlines():
        lines.append(line)
        if line.startswith("File: "):
            current = line[len("File: "):]
        elif "(NEEDED)" in line:
            lines.append(" 0x000000000000001d (RUNPATH)            Library runpath: [/kind%%s]" %% current)
    out = "\n".join(lines) + "\n"
sys.stdout.write(out)
sys.stderr.write(res.stderr)
sys.exit(res.returncode)
'''

QTPATHS = r'''#!/bin/sh
[ "$*" = "--query QT_INSTALL_QML" ] || { echo "stand-in qtpaths6: $*" >&2; exit 2; }
echo %(qml)s
'''

WITH_XVFB = r'''#!/bin/sh
# Runs the command as scripts/with-xvfb would, without a display; "skip"
# runs nothing, "fails" ends with status 1 after the command, "fails-once"
# does so the first time it runs.
case %(mode)s in
  skip) exit 0 ;;
  fails) "$@"; echo "with-xvfb stand-in: failed on purpose" >&2; exit 1 ;;
  fails-once)
    if [ ! -e "$0.failed" ]; then
      : >"$0.failed"
      "$@"
      echo "with-xvfb stand-in: failed on purpose, once" >&2
      exit 1
    fi ;;
esac
exec "$@"
'''

STRACE = r'''#!/bin/sh
# strace -f ... -e trace=open,openat -e status=successful COMMAND: writes the
# line strace writes for the catalogue the command opens ("none": opens
# none), then runs the command.
while [ $# -gt 0 ]; do
  case $1 in
    -e|-o) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
case %(mode)s in
  ok) echo 'openat(AT_FDCWD, "%(catalogues)s/qtbase_zh_CN.qm", O_RDONLY|O_CLOEXEC) = 3' >&2 ;;
  pid) echo '[pid  4242] openat(AT_FDCWD, "%(catalogues)s/qtbase_zh_CN.qm", O_RDONLY|O_CLOEXEC) = 7' >&2 ;;
esac
exec "$@"
'''

SMOKE = r'''#!/usr/bin/python3
# Stand-in of the start-up smoke script: starts the stand-in services and the program.
import argparse, subprocess, sys
ap = argparse.ArgumentParser()
ap.add_argument("--client", required=True)
ap.add_argument("--standin", required=True)
a = ap.parse_args()
sys.exit(subprocess.run([a.standin]).returncode or subprocess.run([a.client]).returncode)
'''

INSTALL_DEPS = '''#!/bin/sh
PACKAGES=(
  # the system's other files
  libsystem
%s)
'''


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def system_tools(root):
    """Links to every program of /usr/bin and /bin but the stand-ins' names,
    so that a stand-in left out is missing indeed."""
    tools = os.path.join(root, "system")
    os.makedirs(tools)
    for folder in ("/usr/bin", "/bin"):
        for name in os.listdir(folder):
            link = os.path.join(tools, name)
            if name in STANDIN_NAMES or os.path.lexists(link):
                continue
            os.symlink(os.path.join(folder, name), link)
    return tools


def make_world(root, case):
    modes = {"awk": "ok", "dpkg": "ok", "ldd": "ok", "readelf": "ok", "strace": "ok", "Xvfb": "ok", "with-xvfb": "ok"}
    modes.update(case.get("modes", {}))
    src, build, qml, catalogues, bin_dir = (os.path.join(root, d)
                                            for d in ("src", "build", "qml", "translations", "bin"))
    os.makedirs(os.path.join(src, "scripts"))
    shutil.copy(SCRIPT, os.path.join(src, "scripts", "check-runtime-deps.sh"))
    os.chmod(os.path.join(src, "scripts", "check-runtime-deps.sh"), 0o755)
    write(os.path.join(src, "scripts", "with-xvfb"), WITH_XVFB % dict(mode=modes["with-xvfb"]), 0o755)
    listed = case.get("listed", ["qml-fake-dev", "qt-fake-l10n"])
    write(os.path.join(src, "scripts", "install-deps.sh"), INSTALL_DEPS % "".join("  %s\n" % p for p in listed))
    imports = case.get("imports", "import FakeQuick\n")
    write(os.path.join(src, "app", "qml", "main.qml"), imports + "Item {}\n")
    for test in ("tst_OnboardingGuide.qml", "tst_EncryptDialogs.qml"):
        write(os.path.join(src, "app", "tests", "qml", "offscreen", test), "Item {}\n")
    write(os.path.join(catalogues, "qtbase_zh_CN.qm"), "catalogue\n")
    os.makedirs(os.path.join(src, "app", "tests", "qml", "fakes"))
    write(os.path.join(src, "app", "tests", "smoke", "startup_smoke.py"), SMOKE, 0o755)

    plugin = "" if case.get("no_plugin") else "plugin fakequickplugin\n"
    write(os.path.join(qml, "FakeQuick", "qmldir"), "module FakeQuick\n" + plugin + "depends FakeBase\n")
    shutil.copy(TRUE, os.path.join(qml, "FakeQuick", "libfakequickplugin.so"))
    write(os.path.join(qml, "FakeBase", "qmldir"), "module FakeBase\n")

    os.makedirs(build)
    for program in PROGRAMS:
        if program in case.get("without", ()):
            continue
        os.makedirs(os.path.dirname(os.path.join(build, program)), exist_ok=True)
        shutil.copy(TRUE, os.path.join(build, program))
    for n in range(case.get("tools", 0)):
        os.makedirs(os.path.join(build, "tools"), exist_ok=True)
        shutil.copy(TRUE, os.path.join(build, "tools", "tool%02d" % n))
    if case.get("other_file"):
        # After the programs in the order the check walks the build.
        os.makedirs(os.path.join(build, "tools"), exist_ok=True)
        shutil.copy(OTHER, os.path.join(build, "tools", "other"))

    values = {"qml": qml, "catalogues": catalogues}
    write(os.path.join(bin_dir, "dpkg"), DPKG % dict(values, mode=modes["dpkg"],
                                                      other_library=OTHER_LIBRARY if case.get("other_file") else None), 0o755)
    write(os.path.join(bin_dir, "dpkg-query"), DPKG_QUERY, 0o755)
    write(os.path.join(bin_dir, "ldd"), LDD % dict(mode=modes["ldd"]), 0o755)
    write(os.path.join(bin_dir, "awk"), SPLIT_WRITING_AWK if modes["awk"] == "split-writes"
          else '#!/bin/sh\nexec /usr/bin/awk "$@"\n', 0o755)
    write(os.path.join(bin_dir, "readelf"), READELF % dict(mode=modes["readelf"]), 0o755)
    write(os.path.join(bin_dir, "qtpaths6"), QTPATHS % values, 0o755)
    if modes["strace"] != "absent":
        write(os.path.join(bin_dir, "strace"), STRACE % dict(values, mode=modes["strace"]), 0o755)
    if modes["Xvfb"] != "absent":
        # Only looked for: the stand-in of scripts/with-xvfb starts no server.
        write(os.path.join(bin_dir, "Xvfb"), "#!/bin/sh\nexit 1\n", 0o755)
    return src, build, bin_dir


def run_case(top, tools, case):
    root = os.path.join(top, re.sub(r"[^a-z0-9]+", "-", case["name"].lower()))
    os.makedirs(root)
    src, build, bin_dir = make_world(root, case)
    env = {"PATH": bin_dir + ":" + tools, "HOME": root, "TMPDIR": root,
           "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}
    args = [os.path.join(src, "scripts", "check-runtime-deps.sh"), build] + case.get("args", [])
    res = subprocess.run(args, env=env, capture_output=True, text=True, timeout=LIMIT)
    output = res.stdout + res.stderr
    problems = []
    if case["passes"] != (res.returncode == 0):
        problems.append("ended with status %d, expected %s" % (res.returncode, "0" if case["passes"] else "a failure"))
    for pattern in case["says"]:
        if not re.search(pattern, output, re.M):
            problems.append("does not say /%s/" % pattern)
    for pattern in case.get("never_says", ()):
        if re.search(pattern, output, re.M):
            problems.append("says /%s/" % pattern)
    return problems, output


def counted(source):
    return r"^source %s: [1-9][0-9]* files, [1-9][0-9]* packages$" % re.escape(source)


STATIC_SOURCES = ("ldd of built files", "QML modules", "ldd of QML plug-ins")
PASSED = r"^every package the build and its tests load is installed by scripts/install-deps.sh$"

CASES = [
    # Under a translated locale outside: the check reads its tools in C.
    {"name": "every tool answers", "passes": True,
     "says": [counted(s) for s in STATIC_SOURCES + RUN_SOURCES] + [counted("run: " + r) for r in RUNS] + [PASSED]},
    {"name": "strace names the process", "modes": {"strace": "pid"}, "passes": True,
     "says": [counted("Qt catalogues"), PASSED]},
    {"name": "static: no runs, no Xvfb needed", "args": ["--static"], "modes": {"Xvfb": "absent"},
     "passes": True, "says": [counted(s) for s in STATIC_SOURCES] + [PASSED],
     "never_says": [r"^source run: ", r"^source Qt catalogues"]},
    {"name": "a package dropped from the list", "listed": [], "passes": False,
     "says": [r"^MISSING package: qml-fake \(not installed by scripts/install-deps.sh; .*/qml/Fake(Base|Quick)/"]},
    {"name": "the Qt catalogues' package dropped from the list", "listed": ["qml-fake-dev"], "passes": False,
     "says": [r"^MISSING package: qt-fake-l10n \(not installed by scripts/install-deps.sh; "
              r"/.*/translations/qtbase_zh_CN\.qm is loaded: QML test EncryptDialogs \(offscreen, Chinese\)\)$"],
     "never_says": [r"^MISSING package: qml-fake "]},
    {"name": "a run that opens no catalogue", "modes": {"strace": "none"}, "passes": False,
     "says": [r"^EMPTY source: Qt catalogues yielded no file$"]},
    {"name": "strace missing", "modes": {"strace": "absent"}, "passes": False,
     "says": [r"strace is missing"]},
    {"name": "dpkg -S fails", "modes": {"dpkg": "broken"}, "passes": False,
     "says": [r"dpkg -S failed \(status 2\): .*no package name"], "never_says": [PASSED]},
    {"name": "dpkg -S knows no file", "modes": {"dpkg": "knows-nothing"}, "passes": False,
     "says": [r"^EMPTY source: %s yielded no file of any package$" % re.escape(s)
              for s in STATIC_SOURCES + RUN_SOURCES + tuple("run: " + r for r in RUNS)]},
    {"name": "readelf fails", "modes": {"readelf": "broken"}, "passes": False,
     "says": [r"readelf -d failed \(status 1\)"]},
    {"name": "readelf speaks another language", "modes": {"readelf": "translated"}, "passes": False,
     "says": [r"readelf -d named 0 of the 4 ELF files in its output"]},
    # Two kinds of built files: the system's Python needs the expat library, the
    # copies of true only the C library.
    {"name": "two files that need different libraries", "other_file": True, "args": ["--static"],
     "listed": ["qml-fake-dev", "expat-fake"], "passes": True,
     "says": [r"ldd of built files: 5 ELF files, 2 kinds of needs$", counted("ldd of built files"), PASSED]},
    {"name": "a package only the second file needs, dropped", "other_file": True, "args": ["--static"],
     "passes": False, "says": [r"^MISSING package: expat-fake \(not installed by scripts/install-deps.sh; "
                               r"/.*libexpat\.so[^ ]* is loaded: ldd of built files\)$"]},
    # Needs that are not read must not make every file look alike.
    {"name": "readelf without parentheses around its tags", "other_file": True, "args": ["--static"],
     "modes": {"readelf": "bare-tags"}, "passes": False,
     "says": [r"readelf -d named no needed library for 5 of the 5 dynamically linked files "
              r"\(first: /.*/app/cindrel-client\)"],
     "never_says": [PASSED]},
    # Many kinds of files, whose ldd answers are read side by side and each
    # handed on in more than one write: every line the check collects is whole.
    {"name": "many kinds of files, ldd answers handed on in pieces", "tools": 46, "args": ["--static"],
     "modes": {"readelf": "one-kind-each", "awk": "split-writes"}, "passes": True,
     "says": [r"ldd of built files: 50 ELF files, 50 kinds of needs$", counted("ldd of built files"), PASSED]},
    {"name": "ldd fails", "modes": {"ldd": "broken"}, "passes": False,
     "says": [r"ldd failed on /.*: ldd: exited with unknown exit code"]},
    {"name": "Xvfb missing", "modes": {"Xvfb": "absent"}, "passes": False,
     "says": [r"Xvfb is missing"]},
    {"name": "a run's program missing", "without": ["app/tests/qml/app_qml_preview"], "passes": False,
     "says": [r"/app/tests/qml/app_qml_preview is missing"]},
    {"name": "a run that starts nothing", "modes": {"with-xvfb": "skip"}, "passes": False,
     "says": [r'run "interface preview \(xcb, web engine\)" traced [0-9]+ processes, none of them /.*/app_qml_preview$']},
    # A run is made again when it fails, three times in all: the check fails
    # only when every one failed, showing the end of each one's output.
    {"name": "a run that fails", "modes": {"with-xvfb": "fails"}, "passes": False,
     "says": [r'run "interface preview \(xcb, web engine\)" failed in each of its 3 attempts \(last status 1;',
              r"^with-xvfb stand-in: failed on purpose$"]},
    {"name": "a run that fails once", "modes": {"with-xvfb": "fails-once"}, "passes": True,
     "says": [r"^run: (interface preview \(xcb, web engine\)|program start-up \(xcb\)): attempt 1 failed "
              r"\(status 1\), made again$", r"^with-xvfb stand-in: failed on purpose, once$"]
     + [counted("run: " + r) for r in RUNS] + [PASSED]},
    {"name": "no QML import", "imports": "", "args": ["--static"], "passes": False,
     "says": [r"no QML import found under"]},
    {"name": "a QML module without a plug-in", "no_plugin": True, "args": ["--static"], "passes": False,
     "says": [r"^EMPTY source: ldd of QML plug-ins yielded no file$"]},
    {"name": "a build with no ELF file", "without": PROGRAMS, "args": ["--static"], "passes": False,
     "says": [r"no ELF file \(program, library, plug-in\) in /"]},
]


def main():
    for needed in (SCRIPT, TRUE, "/usr/bin/ldd", "/usr/bin/readelf"):
        if not os.path.exists(needed):
            sys.exit("runtime_deps_test: %s is missing" % needed)
    needs = subprocess.run(["/usr/bin/readelf", "-d", OTHER], capture_output=True, text=True, check=True).stdout
    if "[%s" % OTHER_LIBRARY not in needs:
        sys.exit("runtime_deps_test: %s does not need %s: the cases of two kinds of files need another file"
                 % (OTHER, OTHER_LIBRARY))
    failed = 0
    with tempfile.TemporaryDirectory(prefix="cdrc-deps-test-") as top:
        tools = system_tools(top)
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
