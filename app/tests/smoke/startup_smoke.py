#!/usr/bin/env python3
"""Start-up smoke test of the real desktop program against the stand-in
services, on an X display (run it under scripts/with-xvfb):

  1. the program starts and shows its window; the server choice is confirmed
     with the mouse (own server, then its address) and the program signs in
     through the sign-on page's automatic redirect and reaches the main area;
  2. a second start with a sign-in link hands the link to the running program
     and exits 0;
  3. choosing the other server restarts the program with "--server-switched",
     and the new process signs in again; the new process holds none of the
     old one's descriptors (its sockets and pipes, its profile's files), and
     no helper process of the old one (the web engine's) outlives it;
  4. everything the program made in its data, cache and configuration folders
     is its user's alone, though it was started with a umask that lets
     everybody read.

  startup_smoke.py --client PATH --standin PATH [--shots DIR] [--lang en|zh]

Screenshots of each step go to --shots (or $CINDREL_SMOKE_SHOTS) when given.
Every wait is bounded by a generous limit, not by an assumed speed. Windows
are looked at through one connection to the display held for the whole run;
xdotool only clicks and types.
"""

import argparse
import glob
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_display  # noqa: E402

LIMIT = 180  # seconds for any one wait


class Failure(Exception):
    pass


def wait_for(what, check, limit=LIMIT, step=0.25):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise Failure("timed out waiting for " + what)


def run(args, text=True):
    return subprocess.run(args, capture_output=True, text=text)


def start_standin(standin, folder, args=()):
    """Starts the stand-in services (with `args`); returns their process and
    the program's test-override variables they printed (loopback addresses)."""
    addresses = os.path.join(folder, "standin.env")
    proc = subprocess.Popen([standin, *args], stdout=open(addresses, "w"), stderr=subprocess.DEVNULL,
                            start_new_session=True)
    wait_for("the stand-in services", lambda: "READY" in open(addresses).read().split())
    overrides = {}
    for line in open(addresses):
        name, _, value = line.strip().partition("=")
        if name.startswith("CINDREL_TEST_"):
            overrides[name] = value
    return proc, overrides


def program_environment(home, overrides, lang="en"):
    """The program's environment for runs whose data lives under `home`: the
    test profile pointed at the stand-in services, folders of its own, a
    real window on the display."""
    data = os.path.join(home, "data")
    os.makedirs(os.path.join(data, "Torvane", "cindrel-client"), exist_ok=True)
    with open(os.path.join(data, "Torvane", "cindrel-client", "server.ini"), "w") as ini:
        ini.write("[server]\nprofile=test\n")
    env = dict(os.environ)
    env.update(overrides)
    env.update({
        "CINDREL_TEST_SERVICES": "1",
        "HOME": home,
        "XDG_DATA_HOME": data,
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        # The single-instance socket lives in the temporary folder: this
        # run's programs meet only each other.
        "TMPDIR": os.path.join(home, "tmp"),
        "LANG": "zh_CN.UTF-8" if lang == "zh" else "en_US.UTF-8",
        "LANGUAGE": "",
        "LC_ALL": "",
        # A real window on the display, whatever the test run sets.
        "QT_QPA_PLATFORM": "xcb",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    os.makedirs(env["TMPDIR"], mode=0o700, exist_ok=True)
    return env


class Program:
    """One run of the desktop program with its own data folders."""

    def __init__(self, smoke, args=(), name="client"):
        self.smoke = smoke
        out = open(os.path.join(smoke.home, name + ".out"), "w")
        # Started as a user's session starts programs: new files readable by all.
        self.proc = subprocess.Popen([smoke.client, *args], env=smoke.env, stdout=out, cwd=smoke.cwd,
                                     stderr=subprocess.STDOUT, start_new_session=True, umask=0o022)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def process_start(pid):
    """The start time of a process (telling it from a later one with its
    pid), or None when it has ended (a zombie has ended too)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None
    return fields[19]


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[1])


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def descriptors(pid):
    """What each open descriptor of a process refers to (its /proc link)."""
    found = {}
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        try:
            found[int(name)] = os.readlink(os.path.join(folder, name))
        except OSError:
            pass
    return found


class OldProgramRecord(threading.Thread):
    """Watches a running program until it ends: every descriptor it held
    beside the standard three (which a program it starts is given on
    purpose), and every process below it (its helpers), each with its start
    time."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.targets = set()
        self.standard = set()
        self.helpers = {}  # pid -> (start time, command line)
        self.stopping = False

    def run(self):
        while not self.stopping and process_start(self.pid) is not None:
            for fd, target in descriptors(self.pid).items():
                (self.standard if fd <= 2 else self.targets).add(target)
            family = {self.pid}
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                pid = int(entry)
                # Walks up to the program (the tree is shallow).
                chain, up = [], pid
                while up not in (None, 0, 1) and up not in family and len(chain) < 16:
                    chain.append(up)
                    up = parent_of(up)
                if up in family:
                    for member in chain:
                        family.add(member)
                        start = process_start(member)
                        if start is not None and member not in self.helpers:
                            self.helpers[member] = (start, command_line(member))
            time.sleep(0.2)

    def stop(self):
        self.stopping = True
        self.join(LIMIT)


class Smoke:
    def __init__(self, opts):
        self.client = os.path.abspath(opts.client)
        self.standin = os.path.abspath(opts.standin)
        self.shots = opts.shots or os.environ.get("CINDREL_SMOKE_SHOTS", "")
        self.lang = opts.lang
        self.home = tempfile.mkdtemp(prefix="cindrel-smoke-")
        self.programs = []
        self.cwd = None  # the programs' working folder (file choosers open there)
        self.services = None
        self.env = None

    # --- set-up ------------------------------------------------------------
    def start_services(self, args=()):
        self.services, overrides = start_standin(self.standin, self.home, args)
        env = program_environment(self.home, overrides, self.lang)
        # The web engine's own allocations are not this program's to check.
        # On an X server the keyboard library (xkbcommon) copies the names of
        # the display's keymap with strndup from replies where they end
        # without a NUL, as strndup allows; the sanitizer's strict string
        # checks read such a string to its NUL and report an overflow in every
        # run. They stay on for every program without a display.
        env["ASAN_OPTIONS"] = "detect_leaks=0:new_delete_type_mismatch=0:strict_string_checks=0"
        self.env = env

    def start(self, args=(), name="client"):
        program = Program(self, args, name)
        self.programs.append(program)
        return program

    # --- looking at the program -------------------------------------------
    def logs(self):
        return glob.glob(os.path.join(self.home, "data", "Torvane", "cindrel-client", "*", "cache", "logs",
                                      "cindrel-client.log"))

    def log_count(self, text):
        count = 0
        for path in self.logs():
            with open(path, errors="replace") as log:
                count += log.read().count(text)
        return count

    def window(self):
        """Id and size of the program's largest window, or None."""
        x = x_display.shared()
        best = None
        for wid in x.by_class_name("cindrel-client"):
            size = x.size(wid)
            if size is None:
                continue
            if size[0] > 200 and size[1] > 200 and (best is None or size[0] * size[1] > best[1][0] * best[1][1]):
                best = (wid, size)
        return best

    def capture(self):
        found = self.window()
        if found is None:
            return None
        return x_display.shared().capture(found[0])

    def shot(self, name):
        if not self.shots:
            return
        image = wait_for("a screenshot", self.capture)
        os.makedirs(self.shots, exist_ok=True)
        image.save_png(os.path.join(self.shots, "%s-%s.png" % (self.lang, name)))

    def click(self, x, y):
        wid, _ = self.window()
        run(["xdotool", "mousemove", "--window", wid, str(int(x)), str(int(y)), "click", "1"])

    # The server dialogs are centred over a dimmed window: the dialog's
    # primary button sits at a fixed offset from the centre (its colour is
    # sampled left of its label).
    @staticmethod
    def blue(p):
        return p[2] > 100 and p[2] > p[0] + 50

    def screen_state(self):
        found = self.window()
        if found is None:
            return None
        wid, (w, h) = found
        cx, cy = w / 2, h / 2
        # Only the pixels looked at are read from the display.
        got = x_display.shared().pixels(wid, [(w - 20, 20), (cx - 120, cy + 124), (cx - 120, cy + 63)])
        if got is None:
            return None
        corner, select, address = got
        if sum(corner) > 600:
            return "main"
        if self.blue(select):
            return "select"
        if self.blue(address):
            return "address"
        return "dimmed"

    def answer_server_dialogs(self, choose_official):
        """Answers the server dialogs until the main area shows (own server),
        or until the choice of the official server has been confirmed."""
        end = time.monotonic() + LIMIT
        chose = False
        while time.monotonic() < end:
            state = self.screen_state()
            _, (w, h) = self.window() or (None, (0, 0))
            if state == "main" and not choose_official:
                return
            if state == "select":
                if choose_official and not chose:
                    self.click(w / 2, h / 2 + 4)
                    chose = True
                    time.sleep(0.5)
                self.click(w / 2, h / 2 + 124)
                if choose_official:
                    return
            elif state == "address":
                self.click(w / 2, h / 2 + 63)
            time.sleep(1)
        raise Failure("the server dialogs did not lead on")

    # --- the steps ---------------------------------------------------------
    def step_start_and_sign_in(self):
        first = self.start()
        wait_for("the window", self.window)
        wait_for("the start-up steps", lambda: self.log_count("[UpdateCheck]"))
        self.shot("1-start")
        self.answer_server_dialogs(choose_official=False)
        wait_for("the sign-in", lambda: self.log_count("[CasdoorHelper] sign-in complete"))
        wait_for("the first synchronisation", lambda: self.log_count("corelib DataSyncFinished"))
        time.sleep(2)  # the sidebar's list animates in
        if not first.alive():
            raise Failure("the program ended after signing in")
        self.shot("2-main")
        return first

    def step_link_hand_over(self, first):
        second = self.start(["brenvo://callback?code=smoke-code&state=smoke-state"], name="second")
        try:
            code = second.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("the second start did not end")
        if code != 0:
            raise Failure("the second start exited with %d" % code)
        wait_for("the hand-over in the first program's log",
                 lambda: self.log_count("sign-in link handed over by a second start"))
        if not first.alive():
            raise Failure("the first program ended after the hand-over")
        time.sleep(1)
        self.shot("3-after-link")

    def step_server_switch(self, first):
        first.stop()
        wait_for("the window to close", lambda: self.window() is None)
        signed_in = self.log_count("[CasdoorHelper] sign-in complete")
        third = self.start(name="third")
        old = OldProgramRecord(third.proc.pid)
        old.start()
        wait_for("the window", self.window)
        self.answer_server_dialogs(choose_official=True)
        restarted = wait_for("a restart with --server-switched", self.switched_process)
        try:
            third.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end for its restart")
        old.stop()
        wait_for("the restarted program's window", self.window)
        wait_for("the restarted program's sign-in",
                 lambda: self.log_count("[CasdoorHelper] sign-in complete") > signed_in)
        time.sleep(2)
        self.shot("4-after-switch")
        return restarted, old

    def step_nothing_of_the_old_program(self, old, restarted):
        """The restarted program holds none of the old one's descriptors, and
        every helper process of the old one has ended. Returns the numbers
        compared, for the report."""
        # Sockets and pipes have an identity of their own ("socket:[1234]"):
        # one in both programs is one the new program was handed. A file has
        # none in /proc, and both programs open the same ones (the stand-in
        # addresses give both profiles one data root): one the old program
        # held and the new one holds twice is one it was handed beside its own.
        channels = sorted(t for t in old.targets - old.standard if t.startswith(("socket:[", "pipe:[")))
        files = {t for t in old.targets - old.standard if t.startswith("/")}
        if not channels or not files:
            raise Failure("recorded %d sockets and pipes and %d files of the old program: nothing to compare"
                          % (len(channels), len(files)))
        now = descriptors(restarted)
        if not now:
            raise Failure("cannot read the restarted program's descriptors")
        problems = []
        handed = ["%d -> %s" % (fd, target) for fd, target in sorted(now.items()) if fd > 2 and target in channels]
        opened = {}
        for fd, target in now.items():
            if fd > 2 and target in files:
                opened.setdefault(target, []).append(fd)
        handed += ["%s -> %s" % (" and ".join(str(fd) for fd in sorted(fds)), target)
                   for target, fds in sorted(opened.items()) if len(fds) > 1]
        if handed:
            problems.append("the restarted program holds descriptors of the old one:\n" + "\n".join(handed))
        # The old program's helpers: the web engine's processes, not the
        # program's own copies (the restart's short-lived fork, the new program).
        helpers = {pid: (start, argv) for pid, (start, argv) in old.helpers.items()
                   if pid != restarted and (not argv or argv[0] != self.client.encode())}
        if not helpers:
            problems.append("recorded no helper process of the old program to follow")

        def outliving():
            return sorted(pid for pid, (start, _) in helpers.items() if process_start(pid) == start)
        try:
            wait_for("the old program's helpers to end", lambda: not outliving())
        except Failure:
            problems.append("%d of the old program's %d helper processes outlive it:\n" % (
                len(outliving()), len(helpers)) + "\n".join(
                "pid %d parent %s: %s" % (pid, parent_of(pid),
                                          b" ".join(helpers[pid][1]).decode(errors="replace")[:160])
                for pid in outliving()))
        if problems:
            raise Failure("\n".join(problems))
        return len(now), len(channels), len(files), len(helpers)

    def step_owner_only(self):
        """Every file and folder the program made is its user's alone. The
        test made the application's data folder and its server.ini."""
        made_by_test = {os.path.join("data", "Torvane"), os.path.join("data", "Torvane", "cindrel-client"),
                        os.path.join("data", "Torvane", "cindrel-client", "server.ini")}
        checked = 0
        compiled_qml = 0
        open_to_others = []
        for base in ("data", "cache", "config"):
            for folder, folders, files in os.walk(os.path.join(self.home, base)):
                for name in folders + files:
                    path = os.path.join(folder, name)
                    relative = os.path.relpath(path, self.home)
                    mode = os.lstat(path).st_mode
                    if relative in made_by_test or stat.S_ISLNK(mode):
                        continue
                    checked += 1
                    compiled_qml += name.endswith(".qmlc")
                    if mode & 0o077:
                        open_to_others.append("%s %s" % (stat.filemode(mode), relative))
        if checked == 0:
            raise Failure("the program made nothing to check")
        if open_to_others:
            raise Failure("open to others:\n" + "\n".join(sorted(open_to_others)))
        return checked, compiled_qml

    def own_programs(self):
        """(pid, argv) of each copy of the program this run started, its own
        restarts included: those whose home is this run's (other runs of the
        same program, side by side, have homes of their own)."""
        home = b"HOME=" + self.home.encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
                if not argv or argv[0] != self.client.encode():
                    continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if home not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
            found.append((int(entry), argv))
        return found

    def switched_process(self):
        for pid, argv in self.own_programs():
            if b"--server-switched" in argv:
                return pid
        return None

    def process_states(self):
        """What each running copy of the program is doing, for a failure."""
        lines = []
        for pid, argv in self.own_programs():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    stat = f.read()
                with open("/proc/%d/wchan" % pid) as f:
                    wchan = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            lines.append("pid %d state %s parent %s waiting in %s: %s" % (
                pid, fields[0], fields[1], wchan or "-", b" ".join(argv).decode(errors="replace")))
        return "\n".join(lines) or "no copy of the program is running"

    def cleanup(self, restarted):
        for program in self.programs:
            program.stop()
        if restarted:
            try:
                os.kill(restarted, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                wait_for("the restarted program to end", lambda: self.switched_process() is None, limit=60)
            except Failure:
                print(self.process_states())
                raise
        if self.services:
            self.services.terminate()
            self.services.wait(60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--shots", default="")
    parser.add_argument("--lang", choices=["en", "zh"], default="en")
    parser.add_argument("--keep", action="store_true", help="keep the data folder")
    opts = parser.parse_args()
    if shutil.which("xdotool") is None:
        print("missing tool: xdotool")
        return 1
    smoke = Smoke(opts)
    restarted = None
    try:
        smoke.start_services()
        first = smoke.step_start_and_sign_in()
        print("started, signed in, main area shown")
        smoke.step_link_hand_over(first)
        print("second start handed its link over and exited 0")
        restarted, old = smoke.step_server_switch(first)
        print("server switch restarted the program with --server-switched")
        held, channels, files, helpers = smoke.step_nothing_of_the_old_program(old, restarted)
        print("the restarted program holds %d descriptors: none of the old program's %d sockets and pipes, no "
              "second one of its %d files; all %d helper processes of the old program ended"
              % (held, channels, files, helpers))
        smoke.cleanup(restarted)
        restarted = None
        checked, compiled_qml = smoke.step_owner_only()
        print("%d files and folders made, all owner-only (%d compiled QML)" % (checked, compiled_qml))
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        # The programs' own output too: a program that ends or hangs before
        # its log exists says why only there.
        for path in smoke.logs() + sorted(glob.glob(os.path.join(smoke.home, "*.out"))):
            print("---- " + path)
            print(open(path, errors="replace").read()[-6000:])
        return 1
    finally:
        smoke.cleanup(restarted)
        if opts.keep:
            print("data kept in " + smoke.home)
        else:
            shutil.rmtree(smoke.home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
