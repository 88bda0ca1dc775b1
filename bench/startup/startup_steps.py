#!/usr/bin/env python3
"""Where the start-up time goes: the runs of startup_bench.py (program and
reference, cold and warm, interleaved) under `perf record`, with probes on
the steps both start with, and the offset of each step from the process's
exec, median over the rounds.

Steps (program / reference):
  main                     main() entered: libraries loaded, static set-up done
  application object       SingleApplication / QGuiApplication built (platform, fonts)
  crash layer, core        the program's own steps before its window: program
                           log, crash reporting, the objects QML reaches by name
  window document loaded   QQmlApplicationEngine::load / loadData returned
                           (compiling or reading the cached QML, creating the
                           objects, starting the web engine)
  event loop               QCoreApplication::exec entered
  first frame swapped      QQuickWindow::frameSwapped, first time
  first frame (bench)      the window shows something other than black, as
                           startup_bench.py sees it

Needs root (probes and a system-wide record) and perf; a Release build as for
startup_bench.py; run on an X display:

  scripts/with-xvfb bench/startup/startup_steps.py --build build/bench [--runs N]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import startup_bench as sb  # noqa: E402

QT = "/usr/lib/x86_64-linux-gnu"
GROUP = "cdrc_startup"


def probes(client, reference):
    """(name, binary, symbol) of every probe; `_ret` names a return probe."""
    return [
        ("p_main", client, "main"),
        ("r_main", reference, "main"),
        ("p_app_ret", client, "_ZN17SingleApplicationC1ERiPPcRK7QString%return"),
        ("r_app_ret", QT + "/libQt6Gui.so.6", "_ZN15QGuiApplicationC2ERiPPci%return"),
        ("p_log", client, "_ZN10ProgramLog4openERK7QString"),
        ("p_crash_ret", client, "_ZN11crashreport4initERKNS_7OptionsE%return"),
        ("p_context_ret", client,
         "_ZN13ContextWiring20createContextObjectsER21QQmlApplicationEngineR17SingleApplicationP11PathManager%return"),
        ("q_load_ret", QT + "/libQt6Qml.so.6", "_ZN21QQmlApplicationEngine4loadERK4QUrl%return"),
        ("q_loaddata_ret", QT + "/libQt6Qml.so.6", "_ZN21QQmlApplicationEngine8loadDataERK10QByteArrayRK4QUrl%return"),
        ("q_exec", QT + "/libQt6Core.so.6", "_ZN16QCoreApplication4execEv"),
        ("q_swap", QT + "/libQt6Quick.so.6", "_ZN12QQuickWindow12frameSwappedEv"),
    ]


STEPS = [
    ("main", ("p_main", "r_main")),
    ("application object", ("p_app_ret", "r_app_ret")),
    ("program log opened", ("p_log",)),
    ("crash layer up", ("p_crash_ret",)),
    ("context objects made", ("p_context_ret",)),
    ("window document loaded", ("q_load_ret", "q_loaddata_ret")),
    ("event loop", ("q_exec",)),
    ("first frame swapped", ("q_swap",)),
]


def add_probes(client, reference):
    subprocess.run(["perf", "probe", "-q", "-d", GROUP + ":*"], stderr=subprocess.DEVNULL)
    for name, binary, symbol in probes(client, reference):
        subprocess.run(["perf", "probe", "-q", "-x", binary, "--no-demangle", "--add",
                        "%s:%s=%s" % (GROUP, name, symbol)], check=True)


def remove_probes():
    subprocess.run(["perf", "probe", "-q", "-d", GROUP + ":*"], stderr=subprocess.DEVNULL)


def event_fields(rest):
    """The name=value fields of a trace event's text; an exec event's file
    name is all that stands before its " pid=" (a path may hold spaces)."""
    fields = dict(re.findall(r"(\w+)=(\S+)", rest))
    m = re.search(r"filename=(.*?) pid=\d+ old_pid=\d+\s*$", rest)
    if m:
        fields["filename"] = m.group(1)
    return fields


def own_start(fields, children, programs):
    """The kind of start ("program" or "reference") when an exec event is one
    of this run's starts: the executable is exactly this build's program or
    reference, and the process was forked by this script (not another start
    of the same or another build on the machine); None otherwise."""
    if int(fields.get("pid", -1)) not in children:
        return None
    path = os.path.realpath(fields.get("filename", ""))
    return next((kind for kind, program in programs.items() if os.path.realpath(program) == path), None)


def offsets_per_process(script_text, programs, parent):
    """Per start of `programs` ({"program": path, "reference": path}) by the
    process `parent`, in start order: {probe: seconds after exec}."""
    processes = []
    children = set()
    line = re.compile(r"\s*(.+?)\s+(\d+)\s+\[\d+\]\s+([\d.]+):\s+(\S+):(.*)$")
    for text in script_text.splitlines():
        m = line.match(text)
        if not m:
            continue
        pid, when, event, rest = int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
        if event == "sched:sched_process_fork":
            fields = event_fields(rest)
            if int(fields.get("pid", -1)) == parent:
                children.add(int(fields.get("child_pid", -1)))
            continue
        if event == "sched:sched_process_exec":
            kind = own_start(event_fields(rest), children, programs)
            if kind:
                processes.append({"kind": kind, "pid": pid, "exec": when, "at": {}})
            continue
        if not event.startswith(GROUP + ":"):
            continue
        # The probes fire in every process using the libraries: only the
        # measured program's own count (its latest start, process ids recur).
        current = next((p for p in reversed(processes) if p["pid"] == pid), None)
        if current is None:
            continue
        name = event.split(":", 1)[1]
        if name.endswith("__return"):
            name = name[: -len("__return")]
        current["at"].setdefault(name, when - current["exec"])
    return processes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=3)
    opts = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("startup_steps.py needs root (perf probes and a system-wide record)")
    client, standin, reference = sb.built_programs(opts.build)

    root = tempfile.mkdtemp(prefix="cindrel-startup-steps-")
    record = os.path.join(root, "perf.data")
    add_probes(client, reference)
    perf = subprocess.Popen(["perf", "record", "-q", "-a", "-o", record, "-e", GROUP + ":*",
                             "-e", "sched:sched_process_exec", "-e", "sched:sched_process_fork"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    load_before = open("/proc/loadavg").read().split()[0]
    runs = []
    try:
        # Only the starts: the large-account sign-ins are other starts of the
        # same program.
        for who, start, offsets in sb.interleaved_starts([client], standin, reference, root, opts.runs, ()):
            if who is not None:
                if "failed" in offsets:
                    print("FAILED start: %s, %s: %s" % (who, start, offsets["failed"]))
                runs.append(("%s, %s" % ("reference" if who == "reference" else "program", start), offsets))
    finally:
        perf.send_signal(2)
        perf.wait()
        remove_probes()
    script = subprocess.run(["perf", "script", "-i", record, "-F", "comm,pid,cpu,time,event,trace"],
                            capture_output=True, text=True).stdout
    shutil.rmtree(root, ignore_errors=True)

    processes = offsets_per_process(script, {"program": client, "reference": reference}, os.getpid())
    if len(processes) != len(runs):
        sys.exit("found %d started processes in the record for %d runs" % (len(processes), len(runs)))
    table = {}
    for (name, measured), process in zip(runs, processes):
        if not name.startswith(process["kind"]):
            sys.exit("the record's starts are not the runs' (%s where %s ran)" % (process["kind"], name))
        if name.endswith(", learning"):
            continue  # the unmeasured start that shows which files a cold start evicts
        steps = table.setdefault(name, {})
        for step, names in STEPS:
            found = [process["at"][n] for n in names if n in process["at"]]
            if found:
                steps.setdefault(step, []).append(min(found))
        if "first frame" in measured:  # not of a start that failed
            steps.setdefault("first frame (bench)", []).append(measured["first frame"])

    print("runs: %d each, interleaved; load average: %s before, %s after"
          % (opts.runs, load_before, open("/proc/loadavg").read().split()[0]))
    print("milliseconds after exec, median over the runs")
    columns = ["program, cold", "reference, cold", "program, warm", "reference, warm"]
    print("%-26s" % "step" + "".join("%18s" % c for c in columns))
    for step in [s for s, _ in STEPS] + ["first frame (bench)"]:
        cells = []
        for c in columns:
            values = table.get(c, {}).get(step)
            cells.append("%18.0f" % (1000 * statistics.median(values)) if values else "%18s" % "-")
        print("%-26s" % step + "".join(cells))


if __name__ == "__main__":
    main()
