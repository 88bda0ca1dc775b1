#!/usr/bin/env python3
"""scripts/run.sh on trees of its own (the script, stand-ins of the package
installer and of cmake, the built program and stand-in services in the build
folder), on an X display (run it under scripts/with-xvfb):

  1. a second run while the program runs for the user, from the same build
     folder or another one, with the instance socket in the user's runtime
     folder or in the temporary folder: it says at once that the program
     runs, ends having started nothing and leaves the first demo's files as
     they were;
  2. a program that starts for the user while a run starts its services: the
     run's program hands over to it, and the run says so and ends;
  3. the first demo ends when its program ends, and stops its services;
  4. the REST port of the demo's profile taken by another program: the run
     says that the profile changed; the next run, with the port free again,
     is back in the profile's folder.

Nothing that a case started is left running: the case fails otherwise.

  run_test.py --client PATH --standin PATH [--script PATH]
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The start-up smoke test's bounded waits (180 s for any one; the runs that
# end "at once" take well under a second).
sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests", "smoke"))
from startup_smoke import LIMIT, Failure, wait_for  # noqa: E402

STARTED = "[Startup] cindrel-qt-client starting"
ALREADY_RUNS = r"already runs for this user"
HANDED_OVER = r"handed\s+over to it"
PROFILE_CHANGED = r"profile changed"
ADDRESSES_PRINTED = "Stand-in services:"


def write(path, text, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def processes_under(folder):
    """(pid, command line) of every process with an argument inside `folder`."""
    needle = folder.encode() + b"/"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(needle in arg for arg in argv):
            found.append((int(entry), b" ".join(argv).decode(errors="replace").strip()))
    return found


class Tree:
    """A checkout whose scripts/run.sh installs and builds nothing: its build
    folder holds the built program and stand-in services. With a gate, the
    stand-in services start only once the file `gate` exists (the run has
    then passed every check before its services)."""

    def __init__(self, top, name, opts, gate=None):
        self.root = os.path.join(top, name)
        os.makedirs(os.path.join(self.root, "scripts"), exist_ok=True)
        shutil.copy(opts.script, os.path.join(self.root, "scripts", "run.sh"))
        write(os.path.join(self.root, "scripts", "install-deps.sh"), "#!/bin/sh\necho 'install-deps stand-in'\n")
        build = os.path.join(self.root, "build", "run")
        self.client = os.path.join(build, "app", "cindrel-client")
        os.makedirs(os.path.dirname(self.client))
        os.symlink(opts.client, self.client)
        standin = os.path.join(build, "testsupport", "standin", "cdrc-standin")
        os.makedirs(os.path.dirname(standin))
        if gate:
            write(standin, "#!/bin/sh\n: >'%s.waiting'\nwhile [ ! -e '%s' ]; do sleep 0.1; done\nexec '%s' \"$@\"\n"
                  % (gate, gate, opts.standin))
        else:
            os.symlink(opts.standin, standin)
        self.home = os.path.join(build, "run-home")
        self.profiles = os.path.join(self.home, "data", "Torvane", "cindrel-client")

    def starts(self):
        """Program starts per profile folder, from the program's logs."""
        counts = {}
        for log in glob.glob(os.path.join(self.profiles, "*", "cache", "logs", "cindrel-client.log")):
            with open(log, errors="replace") as f:
                counts[log.split(os.sep)[-4]] = f.read().count(STARTED)
        return counts

    def read(self, name):
        path = os.path.join(self.home, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def files(self):
        """Contents of the files at the top of the run's home."""
        return {name: self.read(name) for name in os.listdir(self.home) if os.path.isfile(os.path.join(self.home, name))}

    def programs(self):
        return [pid for pid, command in processes_under(self.root) if command.startswith(self.client)]


class Run:
    """One run of the tree's scripts/run.sh."""

    def __init__(self, tree, env, name):
        self.tree = tree
        self.name = name
        self.out = os.path.join(tree.root, name + ".out")
        with open(self.out, "w") as out:
            self.proc = subprocess.Popen([os.path.join(tree.root, "scripts", "run.sh")], env=env, cwd=tree.root,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def wait(self, what):
        try:
            return self.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("%s: %s did not end within %d s; it printed:\n%s" % (what, self.name, LIMIT, self.output()))

    def says(self, pattern):
        return re.search(pattern, self.output()) is not None


class Case:
    def __init__(self, top, opts, folder, runtime_dir):
        self.opts = opts
        # Short: the instance socket's path inside must fit a socket address.
        self.top = os.path.join(top, folder)
        os.makedirs(self.top)
        self.trees = []
        self.runs = []
        tools = os.path.join(self.top, "tools")
        write(os.path.join(tools, "cmake"), "#!/bin/sh\necho \"cmake stand-in: $*\"\n")
        write(os.path.join(tools, "sudo"), "#!/bin/sh\nexec \"$@\"\n")
        env = dict(os.environ)
        for name_ in ("XDG_RUNTIME_DIR", "CINDREL_RUN_BUILD_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
            env.pop(name_, None)
        env.update({
            "PATH": tools + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.top, "home"),
            # The instance socket goes into the temporary folder without a
            # runtime folder: this case's programs meet only each other.
            "TMPDIR": os.path.join(self.top, "tmp"),
            "LANG": "en_US.UTF-8",
            "QT_QPA_PLATFORM": "xcb",
            # The web engine's own allocations are not this program's to check.
            # Without the strict string checks on an X server: see
            # app/tests/smoke/startup_smoke.py.
            "ASAN_OPTIONS": "detect_leaks=0:new_delete_type_mismatch=0:strict_string_checks=0",
        })
        if runtime_dir:
            env["XDG_RUNTIME_DIR"] = os.path.join(self.top, "runtime")
        for folder in ("HOME", "TMPDIR", "XDG_RUNTIME_DIR"):
            if folder in env:
                os.makedirs(env[folder], mode=0o700, exist_ok=True)
        self.env = env

    def tree(self, name, gate=None):
        tree = Tree(self.top, name, self.opts, gate)
        self.trees.append(tree)
        return tree

    def run(self, tree, name):
        run = Run(tree, self.env, name)
        self.runs.append(run)
        return run

    def start_demo(self, tree, name):
        """A run whose program has started as the user's console."""
        before = sum(tree.starts().values())
        run = self.run(tree, name)

        def started():
            if run.proc.poll() is not None:
                raise Failure("%s ended (%d) before its program started; it printed:\n%s"
                              % (name, run.proc.returncode, run.output()))
            return sum(tree.starts().values()) > before
        wait_for("the program of " + name, started)
        if re.search(r"\[SingleInstance\].*(cannot|without hand-over)", run.output()):
            raise Failure("the program of %s runs without hand-over, nothing to check beside it:\n%s"
                          % (name, run.output()))
        return run

    def stop_demo(self, run):
        """Ends the run's program as its user would; the run must end by
        itself and leave nothing of its own running."""
        for pid in run.tree.programs():
            os.kill(pid, signal.SIGTERM)
        run.wait("after its program ended")
        self.nothing_left(run.tree, run.name)

    def nothing_left(self, tree, what):
        try:
            wait_for("the processes of %s to end" % what, lambda: not processes_under(tree.root))
        except Failure:
            raise Failure("%s left running:\n%s" % (what, "\n".join(
                "%d %s" % found for found in processes_under(tree.root))))

    def cleanup(self):
        for tree in self.trees:
            for pid, _ in processes_under(tree.root):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for run in self.runs:
            if run.proc.poll() is None:
                run.proc.kill()
            run.proc.wait()

    def outputs(self):
        return "".join("---- %s\n%s" % (run.name, run.output()) for run in self.runs)


def second_run_refused(case, same_tree):
    first_tree = case.tree("first")
    first = case.start_demo(first_tree, "first demo")
    files_before = first_tree.files()
    second = case.run(first_tree if same_tree else case.tree("second"), "second run")
    code = second.wait("beside a running program")
    if not second.says(ALREADY_RUNS):
        raise Failure("the second run did not say that the program already runs")
    if code == 0:
        raise Failure("the second run started nothing but exited 0")
    if ADDRESSES_PRINTED in second.output():
        raise Failure("the second run started stand-in services")
    files_after = first_tree.files()
    if files_after != files_before:
        changed = sorted(n for n in set(files_before) | set(files_after) if files_before.get(n) != files_after.get(n))
        raise Failure("the second run changed the first demo's files: " + ", ".join(changed))
    if not same_tree:
        case.nothing_left(second.tree, "the second run")
    if first.proc.poll() is not None or not first_tree.programs():
        raise Failure("the first demo ended beside the second run")
    case.stop_demo(first)


def program_started_meanwhile(case):
    gate = os.path.join(case.top, "gate")
    late = case.run(case.tree("late", gate=gate), "run starting its services")
    wait_for("the run to start its services",
             lambda: os.path.exists(gate + ".waiting") or late.proc.poll() is not None)
    if late.proc.poll() is not None:
        raise Failure("the run ended (%d) before its services started" % late.proc.returncode)
    first = case.start_demo(case.tree("first"), "first demo")
    write(gate, "")
    late.wait("after its program met the running one")
    if not late.says(HANDED_OVER):
        raise Failure("the run whose program handed over did not say so")
    case.nothing_left(late.tree, "the run whose program handed over")
    if first.proc.poll() is not None or not first.tree.programs():
        raise Failure("the first demo ended beside the other run")
    case.stop_demo(first)


def profile_port_taken(case):
    tree = case.tree("demo")
    first = case.start_demo(tree, "first run")
    case.stop_demo(first)
    profile = set(tree.starts())
    if len(profile) != 1 or first.says(PROFILE_CHANGED):
        raise Failure("the first run made %d profile folders (%s) or said the profile changed"
                      % (len(profile), ", ".join(profile)))
    match = re.search(rb"^CINDREL_TEST_API_URL=http://127\.0\.0\.1:(\d+)$", tree.read("standin.env") or b"",
                      re.MULTILINE)
    if not match:
        raise Failure("the first run's addresses name no REST port")
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("127.0.0.1", int(match.group(1))))
        holder.listen(1)
        taken = case.start_demo(tree, "run with the profile's port taken")
        case.stop_demo(taken)
    finally:
        holder.close()
    if set(tree.starts()) == profile:
        raise Failure("the run with the profile's REST port taken used the profile's folder")
    if not taken.says(PROFILE_CHANGED):
        raise Failure("the run with the profile's REST port taken did not say that the profile changed")
    counts = tree.starts()
    again = case.start_demo(tree, "run with the port free again")
    case.stop_demo(again)
    grown = [name for name, count in tree.starts().items() if count > counts.get(name, 0)]
    if grown != list(profile):
        raise Failure("the run with the port free again used the profile folder %s, not the profile's %s"
                      % (", ".join(grown) or "none", ", ".join(profile)))
    if again.says(PROFILE_CHANGED):
        raise Failure("the run in the profile's folder said that the profile changed")


CASES = [
    ("second run, same build folder, socket in the runtime folder", True,
     lambda case: second_run_refused(case, same_tree=True)),
    ("second run, another build folder, socket in the temporary folder", False,
     lambda case: second_run_refused(case, same_tree=False)),
    ("a program starts while a run starts its services", True, program_started_meanwhile),
    ("the profile's REST port taken", False, profile_port_taken),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--script", default=os.path.join(HERE, "..", "run.sh"))
    parser.add_argument("--keep", action="store_true", help="keep the trees")
    opts = parser.parse_args()
    opts.client, opts.standin, opts.script = (os.path.realpath(p) for p in (opts.client, opts.standin, opts.script))
    for program in (opts.client, opts.standin, opts.script):
        if not os.access(program, os.X_OK):
            print("FAILED: not an executable: " + program)
            return 1
    if not os.environ.get("DISPLAY"):
        print("FAILED: no X display (run this under scripts/with-xvfb)")
        return 1
    top = os.path.realpath(tempfile.mkdtemp(prefix="crt-", dir="/tmp"))
    failed = 0
    try:
        for number, (name, runtime_dir, check) in enumerate(CASES, 1):
            case = Case(top, opts, "c%d" % number, runtime_dir)
            try:
                check(case)
                print("ok: " + name)
            except Failure as failure:
                failed += 1
                print("FAILED: %s: %s\n%s" % (name, failure, case.outputs()))
            finally:
                case.cleanup()
    finally:
        if opts.keep:
            print("trees kept in " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
