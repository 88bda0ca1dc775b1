#!/usr/bin/env python3
"""The desktop program signed in to a large account of the stand-in services,
on an X display (use scripts/with-xvfb): where the time to the first list goes, and
how the sidebar scrolls.

  large_account.py profile --build DIR (--domains N | --messages N) [--perf OUT] [--client PATH]
      Signs in once; prints the time from the end of the sign-in to the end
      of the first synchronisation and to the first domain row shown. With
      --perf the program runs under `perf record` (DWARF call graphs) and the
      record is written to OUT; then
  large_account.py report OUT [--thread NAME]
      prints, for one thread (default: the engine's, "cdrc-engine"), the
      share of its samples in which each function is on the stack.
  large_account.py view --build DIR [--domains N] [--lang en|zh] [--shots DIR]
      Signs in, saves screenshots of the main window (the list's top, after
      scrolling the sidebar by 40 and by 400 wheel steps, a domain opened),
      then scrolls the sidebar 600 wheel steps down and up again and prints
      the time between the frames the interface thread prepared (Qt Quick's
      own render-loop timing) and the render thread's time per frame.

DIR is a Release build with -DCDRC_BUILD_TESTS=ON -DCDRC_BUILD_BENCH=ON.
"""

import argparse
import collections
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests", "smoke"))
import startup_bench as bench  # noqa: E402
import startup_smoke as smoke  # noqa: E402


def account_args(opts):
    if opts.messages:
        return ["--messages", str(opts.messages)]
    return ["--domains", str(opts.domains)]


def client_log_text(home):
    text = ""
    for path in glob.glob(os.path.join(home, "data", "**", "cindrel-client.log"), recursive=True):
        with open(path, errors="replace") as log:
            text += log.read()
    return text


def profile(opts):
    client, standin, _ = bench.built_programs(opts.build)
    client = opts.client or client
    root = tempfile.mkdtemp(prefix="large-account-")
    services, overrides = bench.start_standin(standin, root, account_args(opts))
    try:
        home = os.path.join(root, "home")
        os.makedirs(home)
        command = [client]
        if opts.perf:
            command = ["perf", "record", "-q", "-F", "700", "--call-graph", "dwarf,32768", "-o", opts.perf, "--"] + command
        proc = subprocess.Popen(command, env=bench.program_environment(home, overrides), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            bench.wait_for("the sign-in", lambda: "[CasdoorHelper] sign-in complete" in client_log_text(home),
                           step=0.002)
            signed_in = time.monotonic()
            bench.wait_for("the first synchronisation", lambda: "corelib DataSyncFinished" in client_log_text(home),
                           step=0.002)
            synced = time.monotonic()

            def program_pid():
                if not opts.perf:
                    return proc.pid
                found = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
                return int(found[0]) if found else None

            pid = bench.wait_for("the program", program_pid)
            wid = bench.wait_for("the window", lambda: bench.window_of(pid))
            bench.wait_for("the first domain row", lambda: bench.dot_shown(bench.window_of(pid) or wid), step=0.002)
            shown = time.monotonic()
            print("sign-in to first synchronisation finished %.0f ms, to first list shown %.0f ms"
                  % ((synced - signed_in) * 1000, (shown - signed_in) * 1000))
            time.sleep(0.5)
            os.kill(pid, signal.SIGTERM)
            proc.wait(60)
        finally:
            bench.stop(proc)
    finally:
        bench.stop(services)
        shutil.rmtree(root, ignore_errors=True)
    return 0


def report(opts):
    script = subprocess.run(["perf", "script", "-i", opts.record, "-F", "comm,tid,time,ip,sym"], capture_output=True,
                            text=True, errors="replace", check=True).stdout
    samples = 0
    counts = collections.Counter()
    current = None
    for line in script.splitlines() + [""]:
        if not line.strip():
            if current is not None:
                samples += 1
                counts.update(current)
            current = None
        elif not line.startswith((" ", "\t")):
            current = set() if line.split()[0] == opts.thread else None
        elif current is not None:
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                current.add(re.sub(r"\+0x[0-9a-f]+$", "", parts[1].split(" (")[0])[:110])
    if samples == 0:
        print("no samples of the thread %s in %s" % (opts.thread, opts.record))
        return 1
    print("%d samples of %s; share of them with the function on the stack:" % (samples, opts.thread))
    for name, count in counts.most_common(opts.most):
        print("%5.1f%% %s" % (100.0 * count / samples, name))
    return 0


def quantile(values, share):
    return values[min(len(values) - 1, int(share * len(values)))]


def view(opts):
    client, standin, _ = bench.built_programs(opts.build)
    opts.client, opts.standin = client, standin
    walk = smoke.Smoke(opts)
    try:
        walk.start_services(["--domains", str(opts.domains)])
        walk.env["QT_LOGGING_RULES"] = "qt.scenegraph.time.renderloop.debug=true"
        walk.step_start_and_sign_in()
        wid, (_, height) = walk.window()
        for name, steps in (("3-scrolled-40", 40), ("4-scrolled-400", 360)):
            smoke.run(["xdotool", "mousemove", "--window", wid, "120", str(height // 2)])
            smoke.run(["xdotool", "click", "--repeat", str(steps), "--delay", "5", "5"])
            time.sleep(1.5)
            walk.shot(name)
        walk.click(120, 200)
        time.sleep(2)
        walk.shot("5-opened")
        seen = sum(len(open(path, errors="replace").read()) for path in walk.logs())
        start = time.monotonic()
        smoke.run(["xdotool", "click", "--repeat", "600", "--delay", "8", "5"])
        smoke.run(["xdotool", "click", "--repeat", "600", "--delay", "8", "4"])
        took = time.monotonic() - start
        time.sleep(1)
        text = "".join(open(path, errors="replace").read() for path in walk.logs())[seen:]
        # The first gap is the idle time before the scroll.
        gaps = sorted(float(v) for v in re.findall(r"polishAndSync: start, elapsed since last call: (\d+) ms", text)[1:])
        frames = sorted(float(v) for v in re.findall(r"syncAndRender: frame rendered in (\d+)ms", text))
        if not gaps or not frames:
            print("FAILED: no render-loop timing in the program log while scrolling")
            return 1
        print("%d domains, 1200 wheel steps in %.1f s" % (opts.domains, took))
        print("interface thread, time between frames: %d frames, median %.0f ms, 90th %.0f, 99th %.0f, max %.0f"
              % (len(gaps), statistics.median(gaps), quantile(gaps, 0.9), quantile(gaps, 0.99), gaps[-1]))
        print("render thread, time per frame: median %.0f ms, 90th %.0f, 99th %.0f, max %.0f"
              % (statistics.median(frames), quantile(frames, 0.9), quantile(frames, 0.99), frames[-1]))
        if walk.shots:
            print("screenshots in " + walk.shots)
        return 0
    finally:
        walk.cleanup(None)
        shutil.rmtree(walk.home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("profile")
    one.add_argument("--build", required=True)
    one.add_argument("--domains", type=int, default=5000)
    one.add_argument("--messages", type=int, default=0)
    one.add_argument("--perf")
    one.add_argument("--client", help="another build's cindrel-client")
    two = commands.add_parser("report")
    two.add_argument("record")
    two.add_argument("--thread", default="cdrc-engine")
    two.add_argument("--most", type=int, default=40)
    three = commands.add_parser("view")
    three.add_argument("--build", required=True)
    three.add_argument("--domains", type=int, default=5000)
    three.add_argument("--lang", choices=["en", "zh"], default="en")
    three.add_argument("--shots", default="")
    opts = parser.parse_args()
    return {"profile": profile, "report": report, "view": view}[opts.command](opts)


if __name__ == "__main__":
    sys.exit(main())
