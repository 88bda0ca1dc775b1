#!/usr/bin/env python3
"""Start-up times and memory of the desktop program against the stand-in
services, beside the least Qt Quick program with a web view on the same
stack (StartupReference), in one run on an X display (use scripts/with-xvfb).

Every time is measured from the moment the process is started:
  first frame          the window shows something other than black
  sign-in page ready   the sign-on page has loaded in the web view and its
                       redirect was caught (the program logs the code
                       exchange); for the reference: its page has loaded
  first domain list    the first synchronisation after sign-in has ended and
                       the domain list was loaded (reported both from the
                       process start and from the end of the sign-in)
Ratios: the reference's time over the program's, per run (the two ran one
after the other), median over the runs: 1.0 is as fast as the least program.
Memory: resident size of the program alone and with its web-engine helper
processes, once the first domain list is shown.

Cold start: a new data folder (no compiled-QML cache, no databases) and
each measured program's own files evicted from the kernel's page cache first:
the files a start of it maps (the program, its libraries, the Qt and QML plug-ins
and the web engine's files it loads, as /proc/<pid>/maps showed for it and its
helper processes in an unmeasured start before the rounds), never the rest of
the machine's cache. Pages that another running process maps stay cached.
Warm start: the same data folder again.

A start that fails (a window or a step that never comes) is recorded, with
why, and the other rounds go on; the medians are over the starts that
succeeded, the failed ones are listed at the end and make the exit status 1.
Windows are looked at through one connection to the display held for the
whole run, not a process per look.

Large accounts: per round, the program also signs in, with a new data folder,
to stand-in services serving 5000 domains and 20000 messages (and to the
3-domain account for comparison); "first list shown" is the moment after the
first synchronisation when the sidebar shows the first domain row (its status
dot is drawn).

  startup_bench.py --build DIR [--runs N] [--baseline PATH] [--busy N] [--no-accounts]
DIR is a Release build with -DCDRC_BUILD_TESTS=ON -DCDRC_BUILD_BENCH=ON.
--baseline runs a second build of the program (PATH to its cindrel-client,
say one from before a change) in the same rounds, right after the first.
--busy keeps N processes spinning on the processor for the whole run.
--no-accounts leaves the large-account sign-ins out (first frame and sign-in
page only).
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests", "smoke"))
from startup_smoke import program_environment, start_standin  # noqa: E402
import x_display  # noqa: E402

LIMIT = 120


def now():
    return time.monotonic()


def wait_for(what, check, limit=LIMIT, step=0.005):
    end = now() + limit
    while now() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


def window_of(pid):
    found = x_display.shared().by_pid(pid)
    return found[-1] if found else None


def painted(wid):
    """The window shows something other than black (on every 40th of its rows)."""
    size = x_display.shared().size(wid)
    if size is None or size[0] < 200:
        return False
    image = x_display.shared().capture(wid, rows=range(0, size[1], max(1, size[1] // 40)))
    return image is not None and any(any(row) for row in image.rows)


def first_frame(proc):
    wid = wait_for("the window", lambda: window_of(proc.pid))
    wait_for("the first frame", lambda: painted(wid))
    return now()


# The first domain row's status dot in the window: the sidebar is at the
# window's left edge, its list area 116 from the top, the section header 36
# high 12 below it, the row 8 in and the dot 8 into the row, 8 across.
DOT = (12 + 8 + 8 + 4, 116 + 12 + 36 + 16)


def dot_shown(wid):
    found = x_display.shared().pixels(wid, [DOT]) if wid else None
    if not found:
        return False
    r, g, b = found[0]
    # Every status dot colour is saturated; the sidebar's background is not.
    return max(r, g, b) - min(r, g, b) > 30


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent == pid:
                children.append(int(entry))
    return children + [g for c in children for g in descendants(c)]


def memory(proc):
    """Resident size of a program alone and with its helper processes, a
    second after the measured point (the view settles)."""
    time.sleep(1)
    own = rss_kb(proc.pid)
    return {"rss program MiB": own / 1024,
            "rss with web engine MiB": (own + sum(rss_kb(p) for p in descendants(proc.pid))) / 1024}


def stop(proc):
    remember_own_files(proc.args[0], proc.pid)
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def files_mapped_by(pids):
    """The files that the processes map (their program, libraries, plug-ins,
    fonts, the web engine's resources), by path, from /proc/<pid>/maps."""
    files = set()
    for pid in pids:
        try:
            with open("/proc/%d/maps" % pid) as maps:
                lines = maps.readlines()
        except OSError:
            continue  # the process has ended
        for line in lines:
            fields = line.rstrip("\n").split(None, 5)
            if len(fields) < 6 or not fields[5].startswith("/") or fields[5].endswith(" (deleted)"):
                continue
            path = fields[5]
            if not path.startswith(("/dev/", "/proc/", "/sys/")) and os.path.isfile(path):
                files.add(path)
    return files


# Program path -> the files its starts were seen to map (recorded as each
# start is stopped).
OWN_FILES = {}


def remember_own_files(program, pid):
    OWN_FILES.setdefault(program, set()).update(files_mapped_by([pid] + descendants(pid)))


def evict_from_page_cache(paths):
    """Drops the cached pages of these files only (posix_fadvise DONTNEED),
    so that the next start reads them again; the rest of the machine's cache
    is left alone, and pages a running process maps stay. Returns how many of
    the files were opened for it."""
    evicted = 0
    for path in sorted(paths):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            evicted += 1
        except OSError:
            pass
        finally:
            os.close(fd)
    return evicted


def cold_start(program):
    """Evicts the program's own files; returns how many."""
    return evict_from_page_cache(OWN_FILES.get(program, set()) | {program})


def run_program(client, home, overrides, list_shown=False):
    env = program_environment(home, overrides)
    offsets = {}
    # Only lines written by this run count: remember the log sizes now.
    sizes = {p: os.path.getsize(p) for p in glob.glob(os.path.join(home, "data", "**", "cindrel-client.log"),
                                                      recursive=True)}

    def new_text():
        text = ""
        for path in glob.glob(os.path.join(home, "data", "**", "cindrel-client.log"), recursive=True):
            with open(path, errors="replace") as log:
                log.seek(sizes.get(path, 0))
                text += log.read()
        return text

    start = now()
    proc = subprocess.Popen([client], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        offsets["first frame"] = first_frame(proc) - start
        wid = window_of(proc.pid)
        wait_for("the code exchange", lambda: "exchanging the authorization code" in new_text(), step=0.002)
        offsets["sign-in page ready"] = now() - start
        wait_for("the sign-in", lambda: "[CasdoorHelper] sign-in complete" in new_text(), step=0.002)
        signed_in = now() - start
        wait_for("the first domain list", lambda: "corelib DataSyncFinished" in new_text(), step=0.002)
        offsets["first domain list"] = now() - start
        offsets["sign-in to first domain list"] = offsets["first domain list"] - signed_in
        if list_shown:
            wait_for("the first domain row", lambda: dot_shown(window_of(proc.pid) or wid), step=0.002)
            offsets["sign-in to first list shown"] = now() - start - signed_in
        offsets.update(memory(proc))
    finally:
        stop(proc)
    return offsets


def run_reference(reference, url, home):
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", HOME=home, XDG_CACHE_HOME=os.path.join(home, "ref-cache"),
               XDG_DATA_HOME=os.path.join(home, "ref-data"), QT_LOGGING_RULES="qml.info=true;js.info=true")
    if os.geteuid() == 0:
        # As the program does for itself: the web engine's sandbox cannot run as root.
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    result = {}
    start = now()
    proc = subprocess.Popen([reference, url], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        result["first frame"] = first_frame(proc) - start
        while True:
            line = proc.stderr.readline()
            if not line:
                raise RuntimeError("the reference ended before its page loaded")
            if "page-loaded" in line:
                result["sign-in page ready"] = now() - start
                break
        result.update(memory(proc))
    finally:
        stop(proc)
    return result


def measured(start, *args, **kwargs):
    """The offsets of one start, or {"failed": why} when it failed: one
    failed start does not end the rounds."""
    try:
        return start(*args, **kwargs)
    except (RuntimeError, OSError) as failure:
        return {"failed": "%s: %s" % (type(failure).__name__, failure)}


def succeeded(runs):
    return [r for r in runs if "failed" not in r]


def summary(name, runs):
    failed = len(runs) - len(succeeded(runs))
    runs = succeeded(runs)
    if not runs:
        print("%-28s no start succeeded (%d failed)" % (name, failed))
        return
    if failed:
        name += " (%d failed)" % failed
    keys = [k for k in runs[0]]
    cells = []
    for key in keys:
        values = [r[key] for r in runs]
        if key.startswith("rss"):
            cells.append("%s %.0f" % (key, statistics.median(values)))
        else:
            cells.append("%s %.0f ms" % (key, 1000 * statistics.median(values)))
    print("%-28s %s" % (name, "; ".join(cells)))


def spread(name, runs, key):
    values = [1000 * r[key] for r in succeeded(runs)]
    if not values:
        print("%-28s %s: no start succeeded" % (name, key))
        return
    print("%-28s %s: median %.0f ms, min %.0f, max %.0f" % (name, key, statistics.median(values), min(values),
                                                            max(values)))


def ratios(name, runs, refs):
    """Reference time / program time, the median over the runs of each run's
    pair (the reference ran right before the program): 1.0 is as fast as the
    least program, 0.5 takes twice as long."""
    cells = []
    for key in ("first frame", "sign-in page ready"):
        values = [r[key] / p[key] for p, r in zip(runs, refs) if p.get(key) and r.get(key)]  # failed: no key
        if values:
            cells.append("%s %.2f (%.2f-%.2f)" % (key, statistics.median(values), min(values), max(values)))
    print("%-28s %s" % ("ratio to reference, " + name, "; ".join(cells)))


def built_programs(build):
    """The program, the stand-in services and the reference of a build;
    exits naming the first one missing."""
    client = os.path.join(build, "app", "cindrel-client")
    standin = os.path.join(build, "testsupport", "standin", "cdrc-standin")
    reference = os.path.join(build, "bench", "StartupReference")
    for path in (client, standin, reference):
        if not os.access(path, os.X_OK):
            sys.exit("missing " + path)
    return client, standin, reference


ACCOUNTS = (("3 domains", ()), ("5000 domains", ("--domains", "5000")), ("20000 messages", ("--messages", "20000")))


def interleaved_starts(clients, standin, reference, root, runs, accounts=ACCOUNTS):
    """Starts the stand-in services in `root` (one set per account of
    ACCOUNTS); starts the reference and each program once, unmeasured, to
    learn which files each maps; then per round the reference and each
    program cold (a new data folder, their own files evicted from the page
    cache before each), then all warm, then each program signing in to each
    account with a new data folder. Yields (who, kind, offsets) in run order,
    `who` "reference" or a program's index in `clients`, `kind` "learning",
    "cold", "warm" or an account's name; then (None, None, how many files of
    each were evicted before a cold start). `accounts` may leave accounts out
    (the first one's services always run: the cold and warm starts use them)."""
    services = []
    evicted = {}
    try:
        served = []
        for name, args in accounts or ACCOUNTS[:1]:
            folder = os.path.join(root, "services-" + name.replace(" ", "-"))
            os.makedirs(folder)
            proc, overrides = start_standin(standin, folder, args)
            services.append(proc)
            served.append((name, overrides))
        overrides = served[0][1]
        sign_on = overrides["CINDREL_TEST_SSO_URL"] + "/login/oauth/authorize?client_id=bench&state=bench"
        learning = os.path.join(root, "learning")
        os.makedirs(learning)
        yield "reference", "learning", measured(run_reference, reference, sign_on, learning)
        for c, client in enumerate(clients):
            learning = os.path.join(root, "learning-%d" % c)
            os.makedirs(learning)
            yield c, "learning", measured(run_program, client, learning, overrides)
        for i in range(runs):
            homes = []
            for c in range(len(clients)):
                homes.append(os.path.join(root, "run%d-%d" % (i, c)))
                os.makedirs(homes[-1])
            evicted["reference"] = cold_start(reference)
            yield "reference", "cold", measured(run_reference, reference, sign_on, homes[0])
            for c, client in enumerate(clients):
                evicted[c] = cold_start(client)
                yield c, "cold", measured(run_program, client, homes[c], overrides)
            yield "reference", "warm", measured(run_reference, reference, sign_on, homes[0])
            for c, client in enumerate(clients):
                yield c, "warm", measured(run_program, client, homes[c], overrides)
            for name, account in served if accounts else ():
                for c, client in enumerate(clients):
                    home = os.path.join(root, "run%d-%d-%s" % (i, c, name.replace(" ", "-")))
                    os.makedirs(home)
                    yield c, name, measured(run_program, client, home, account, list_shown=True)
    finally:
        for proc in services:
            stop(proc)
    yield None, None, evicted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--baseline", help="another build's cindrel-client, run in the same rounds")
    parser.add_argument("--busy", type=int, default=0, help="processes spinning beside the run")
    parser.add_argument("--no-accounts", action="store_true", help="no large-account sign-ins")
    opts = parser.parse_args()
    client, standin, reference = built_programs(opts.build)
    clients = [client]
    names = ["cindrel-client"]
    if opts.baseline:
        if not os.access(opts.baseline, os.X_OK):
            sys.exit("missing " + opts.baseline)
        clients.append(opts.baseline)
        names.append("baseline")

    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(opts.busy)]
    load_before = open("/proc/loadavg").read().split()[0]
    root = tempfile.mkdtemp(prefix="cindrel-startup-bench-")
    results = {}
    evicted = {}
    failures = []
    try:
        accounts = () if opts.no_accounts else ACCOUNTS
        for who, kind, offsets in interleaved_starts(clients, standin, reference, root, opts.runs, accounts):
            if who is None:
                evicted = offsets
            else:
                if "failed" in offsets:
                    failures.append("%s, %s: %s" % ("reference" if who == "reference" else names[who], kind,
                                                    offsets["failed"]))
                if kind != "learning":
                    results.setdefault((who, kind), []).append(offsets)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        load_after = open("/proc/loadavg").read().split()[0]
        for proc in busy:
            stop(proc)
    print("runs: %d each, interleaved; %d busy processes beside; evicted from the page cache before each cold "
          "start: %s; load average: %s before, %s after"
          % (opts.runs, opts.busy,
             ", ".join(["%d files of %s" % (evicted.get(c, 0), name) for c, name in enumerate(names)] +
                       ["%d of the reference" % evicted.get("reference", 0)]),
             load_before, load_after))
    summary("reference, cold", results.get(("reference", "cold"), []))
    summary("reference, warm", results.get(("reference", "warm"), []))
    for c, name in enumerate(names):
        summary(name + ", cold", results.get((c, "cold"), []))
        summary(name + ", warm", results.get((c, "warm"), []))
    for c, name in enumerate(names):
        ratios("cold, " + name, results.get((c, "cold"), []), results.get(("reference", "cold"), []))
        ratios("warm, " + name, results.get((c, "warm"), []), results.get(("reference", "warm"), []))
    for account, _ in accounts:
        for c, name in enumerate(names):
            runs = succeeded(results.get((c, account), []))
            spread("%s, %s" % (name, account), runs, "sign-in to first list shown")
            if runs:
                print("%-28s rss program MiB %.0f" % ("", statistics.median(r["rss program MiB"] for r in runs)))
    for failure in failures:
        print("FAILED start: " + failure)
    if failures:
        sys.exit("%d start(s) failed; the results above are of the others" % len(failures))


if __name__ == "__main__":
    main()
