#!/usr/bin/env python3
"""The start-up benches' own bookkeeping, without a display or perf:

  - the steps count, in a perf record, only the starts of this build's program
    and reference that this process forked: not another build's program, not
    another start of the same build, not a program whose name merely contains
    the program's;
  - a cold start evicts from the page cache the files that the program maps
    (read from /proc/<pid>/maps, its child processes included) and no other
    file.
  - a start that fails is recorded with why, and the other rounds go on; the
    medians are over the starts that succeeded.

  startup_runs_test.py FOLDER   (FOLDER on a disk, not tmpfs: the page cache
                                 of files made there is observed)
"""

import contextlib
import ctypes
import io
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup_bench as sb  # noqa: E402
import startup_steps as steps  # noqa: E402

FAILURES = []


def check(condition, what):
    print("%s %s" % ("ok  " if condition else "FAIL", what))
    if not condition:
        FAILURES.append(what)


# --- the starts a perf record holds ------------------------------------------

US = 4000
CLIENT = "/b/app/cindrel-client"
REFERENCE = "/b/bench/StartupReference"


def fork(parent, child, at):
    return "python3 %d [001] %.6f: sched:sched_process_fork: comm=python3 pid=%d child_comm=python3 child_pid=%d" % (
        parent, at, parent, child)


def exec_(pid, path, at):
    return "%s %d [002] %.6f: sched:sched_process_exec: filename=%s pid=%d old_pid=%d" % (
        os.path.basename(path), pid, at, path, pid, pid)


def probe(pid, name, at):
    return "cindrel-client %d [003] %.6f: cdrc_startup:%s: (55d0c0ffee00)" % (pid, at, name)


RECORD = "\n".join([
    # this run's program: counted
    fork(US, 101, 10.0), exec_(101, CLIENT, 10.001), probe(101, "p_main", 10.101),
    # the same build's program started by another process: not counted
    fork(999, 102, 10.2), exec_(102, CLIENT, 10.201), probe(102, "p_main", 10.3),
    # another build's program, started by this process: not counted
    fork(US, 103, 11.0), exec_(103, "/other/app/cindrel-client", 11.001), probe(103, "p_main", 11.05),
    # a program whose path holds the program's name: not counted
    fork(US, 104, 12.0), exec_(104, CLIENT + "-old", 12.001),
    # a process of this run that is not the program (a shell): not counted
    fork(US, 105, 12.5), exec_(105, "/bin/sh", 12.501),
    # this run's reference, its path with a space: counted
    fork(US, 106, 13.0), exec_(106, "/b c/bench/StartupReference", 13.002), probe(106, "r_main", 13.052),
    # this run's program again: counted, its probe after its own exec
    fork(US, 107, 14.0), exec_(107, CLIENT, 14.0), probe(107, "q_swap__return", 14.5),
])


def test_record():
    programs = {"program": CLIENT, "reference": "/b c/bench/StartupReference"}
    found = steps.offsets_per_process(RECORD, programs, US)
    check([(p["kind"], p["pid"]) for p in found] == [("program", 101), ("reference", 106), ("program", 107)],
          "a record's starts: only this build's program and reference, forked here (found %s)"
          % [(p["kind"], p["pid"]) for p in found])
    offsets = [{name: round(at, 6) for name, at in p["at"].items()} for p in found]
    check(offsets == [{"p_main": 0.1}, {"r_main": 0.05}, {"q_swap": 0.5}],
          "each counted start's probes, after its own exec (found %s)" % offsets)


# --- the files a cold start evicts --------------------------------------------

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte)]
PAGE = os.sysconf("SC_PAGE_SIZE")


def cached_pages(path):
    """How many of the file's pages are in the page cache (mincore)."""
    size = os.path.getsize(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        addr = libc.mmap(None, size, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap " + path)
        try:
            pages = (size + PAGE - 1) // PAGE
            vec = (ctypes.c_ubyte * pages)()
            if libc.mincore(addr, size, vec) != 0:
                raise OSError(ctypes.get_errno(), "mincore " + path)
            return sum(v & 1 for v in vec)
        finally:
            libc.munmap(addr, size)
    finally:
        os.close(fd)


def cached_file(folder, name, pages=64):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(os.urandom(pages * PAGE))
        f.flush()
        os.fsync(f.fileno())
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass
    return path, pages


def test_eviction(folder):
    with tempfile.TemporaryDirectory(dir=folder, prefix="startup-runs-test-") as tmp:
        named, pages = cached_file(tmp, "named")
        other, _ = cached_file(tmp, "other")
        before = (cached_pages(named), cached_pages(other))
        if before != (pages, pages):
            sys.exit("startup_runs_test: files read in %s are not all cached (%s of %d pages): "
                     "the page cache cannot be observed there" % (folder, before, pages))
        evicted = sb.evict_from_page_cache([named, os.path.join(tmp, "gone")])
        check(evicted == 1, "eviction opens the named files that exist (%d)" % evicted)
        check(cached_pages(named) == 0, "the named file's pages left the page cache (%d cached)" % cached_pages(named))
        check(cached_pages(other) == pages, "another file stays cached (%d of %d pages)" % (cached_pages(other), pages))


def test_mapped_files():
    # A shell that starts a child and waits: the child's files count too.
    proc = subprocess.Popen(["/bin/sh", "-c", "/usr/bin/sleep 600 & wait"])
    try:
        # The child appears when the shell gets to start it: waited for with
        # a bound a loaded machine keeps.
        started = False
        end = time.monotonic() + 120
        while not started and time.monotonic() < end:
            started = os.path.realpath("/usr/bin/sleep") in sb.files_mapped_by(sb.descendants(proc.pid))
            time.sleep(0.05)
        check(started, "the shell's child started")
        sb.remember_own_files("/bin/sh", proc.pid)
        files = sb.OWN_FILES.get("/bin/sh", set())
        for wanted, whose in (("/bin/sh", "the program"), ("/usr/bin/sleep", "its child")):
            check(os.path.realpath(wanted) in files, "the files recorded for a start hold %s (%s)" % (wanted, whose))
        check(any(os.path.basename(f).startswith("libc.so") for f in files), "... and the C library")
        check(all(f.startswith("/") and os.path.isfile(f) for f in files),
              "... and only files, by path (%d)" % len(files))
    finally:
        for pid in sb.descendants(proc.pid):
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        proc.terminate()
        proc.wait()


# --- a failed start ------------------------------------------------------------

def test_failed_start(folder):
    """The rounds with a program start that fails in the second round (its
    window never shows): stand-ins of the starts, the services and the cache."""
    calls = []

    def program(client, home, overrides, list_shown=False):
        calls.append(home)
        if len(calls) == 4:  # learning, round 1 cold and warm, then round 2 cold
            raise RuntimeError("timed out waiting for the window")
        return {"first frame": 0.5, "sign-in page ready": 1.0}

    saved = (sb.run_program, sb.run_reference, sb.start_standin, sb.stop, sb.cold_start)
    sb.run_program = program
    sb.run_reference = lambda reference, url, home: {"first frame": 0.25, "sign-in page ready": 0.5}
    sb.start_standin = lambda standin, root, args: (None, {"CINDREL_TEST_SSO_URL": "http://127.0.0.1:9"})
    sb.stop = lambda proc: None
    sb.cold_start = lambda program: 0
    try:
        with tempfile.TemporaryDirectory(dir=folder, prefix="startup-runs-test-") as tmp:
            rounds = [(who, kind, offsets) for who, kind, offsets in
                      sb.interleaved_starts(["/b/app/cindrel-client"], "/b/standin", "/b/ref", tmp, 3, ())]
    finally:
        sb.run_program, sb.run_reference, sb.start_standin, sb.stop, sb.cold_start = saved
    cold = [offsets for who, kind, offsets in rounds if who == 0 and kind == "cold"]
    check(len(cold) == 3, "every round ran after a failed start (%d cold starts of 3)" % len(cold))
    check([("failed" in o) for o in cold] == [False, True, False],
          "the failed start is recorded as failed, the others measured (%s)" % cold)
    check(cold[1:2] == [{"failed": "RuntimeError: timed out waiting for the window"}],
          "the failure says why (%s)" % cold[1:2])
    shown = io.StringIO()
    with contextlib.redirect_stdout(shown):
        sb.summary("cindrel-client, cold", cold)
        # The second round's reference is slow: paired with another round's
        # program start, it would change the ratios.
        sb.ratios("cold", cold, [{"first frame": 0.25, "sign-in page ready": 0.5},
                                 {"first frame": 5.0, "sign-in page ready": 10.0},
                                 {"first frame": 0.25, "sign-in page ready": 0.5}])
    check("cindrel-client, cold (1 failed)" in shown.getvalue() and "first frame 500 ms" in shown.getvalue(),
          "the summary is of the starts that succeeded and counts the failed one (%r)" % shown.getvalue())
    check("first frame 0.50 (0.50-0.50)" in shown.getvalue(),
          "the ratios pair only the rounds whose starts succeeded (%r)" % shown.getvalue())


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        sys.exit(__doc__)
    test_record()
    test_mapped_files()
    test_eviction(sys.argv[1])
    test_failed_start(sys.argv[1])
    print("%d checks failed" % len(FAILURES))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
