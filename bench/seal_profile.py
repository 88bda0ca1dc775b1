#!/usr/bin/env python3
"""Where the wall time of sealing and unsealing goes, thread by thread, beside
the Keccak-256 chain reference of the same run (as root, with perf).

  seal_profile.py [--build DIR] [--keep DIR] [-- SEALBENCH ARGUMENTS]

(--keep: perf's record and the bench's output are kept in DIR, made new;
otherwise they go in a new temporary folder, removed at the end.)

Runs SealBench (by default `--rounds 1 --size 1024 --load busy --only without`)
under `perf sched record`, then prints for the reference's thread
("chain-reference") and for each sealing pipeline's chain lane
("sealed-chain"): its CPU time, its life, the share of its life on a CPU, and
how the rest was spent: ready but waiting for a CPU (preempted, or woken and
not yet running), asleep waiting for another thread, and waiting for the
disk; and, when it was preempted, what ran on its CPU next (busy loops, the
pipeline's own workers, the bench's main thread that writes the output,
anything else). A lane's time is the chain's CPU time over its share on a
CPU plus what it waited for; the reference's the same without waits.

DIR is a Release build with -DCDRC_BUILD_BENCH=ON. Fails when perf fails or
when the record holds no reference or no lane.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROW = re.compile(r"^\s*(\d+\.\d+)\s+\[(\d+)\]\s+(.+?)\[(-?\d+)(?:/(\d+))?\]\s+"
                 r"(\d+\.\d+)\s+(\d+\.\d+)\s+(\d+\.\d+)\s+(\S+)\s*$")
CASE = re.compile(r"\[((?:un)?seal[^\]]*?) \d+\.\d+ s\]")


def fail(message):
    print("seal_profile: " + message, file=sys.stderr)
    sys.exit(1)


def run(cmd, **kwargs):
    result = subprocess.run(cmd, **kwargs)
    if result.returncode != 0:
        fail("failed (%d): %s" % (result.returncode, " ".join(cmd)))
    return result


def rows_of(timehist, named):
    """(time s, cpu, name, tid, wait ms, delay ms, run ms, state at switch-out,
    process id) for every switch-out, in time order.

    A thread's last stretch on a CPU, which ends with its exit, comes without
    its name or id ("[-1/PID]", state Z); it is given to the thread with one
    of the names in `named`, of that process, that was last seen before the
    stretch began and is not seen again."""
    rows, exits = [], []
    for line in timehist.splitlines():
        m = ROW.match(line)
        if not m:
            continue
        row = (float(m.group(1)), m.group(2), m.group(3).strip(), m.group(4), float(m.group(6)),
               float(m.group(7)), float(m.group(8)), m.group(9), m.group(5) or m.group(4))
        (exits if row[3] == "-1" else rows).append(row)
    last = {}
    for row in rows:
        if row[2] in named:
            last[row[3]] = row
    taken = set()
    out = list(rows)
    for row in exits:
        began = row[0] - row[6] / 1000.0
        candidates = [(r[0], tid) for tid, r in last.items()
                      if r[8] == row[8] and tid not in taken and r[0] <= began + 1e-6]
        if not candidates:
            continue
        seen, tid = max(candidates)
        taken.add(tid)
        out.append((row[0], row[1], last[tid][2], tid, (began - seen) * 1000.0, 0.0, row[6], "X", row[8]))
    out.sort(key=lambda r: r[0])
    return out


def kind(name, tid, main_tid):
    if name == "busy-loop":
        return "busy loops"
    if name == "sealed-crypt":
        return "pipeline workers"
    if tid == main_tid:
        return "main thread (writer)"
    return "other"


def summarise(rows, tid, main_tid):
    mine = [r for r in rows if r[3] == tid]
    first = mine[0]
    start = first[0] - (first[4] + first[5] + first[6]) / 1000.0
    life = mine[-1][0] - start
    spent = collections.Counter()
    previous_state = None
    after_preemption = collections.Counter()
    waiting_cpus = set()
    for t, cpu, name, who, wait, delay, run_ms, state, _ in rows:
        if cpu in waiting_cpus and who != tid:
            after_preemption[kind(name, who, main_tid)] += 1
            waiting_cpus.discard(cpu)
        if who != tid:
            continue
        spent["cpu"] += run_ms
        spent["ready"] += delay
        if previous_state == "R":
            spent["ready"] += wait
        elif previous_state == "D":
            spent["disk"] += wait
        elif previous_state is not None:
            spent["asleep"] += wait
        previous_state = state
        if state == "R":
            waiting_cpus.add(cpu)
    return life, spent, after_preemption


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--keep", help="folder for perf's record and the bench's output (kept)")
    parser.add_argument("bench_args", nargs="*")
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "SealBench")
    if not os.access(bench, os.X_OK):
        fail("no SealBench in " + args.build)
    bench_args = args.bench_args or ["--rounds", "1", "--size", "1024", "--load", "busy", "--only", "without"]
    if args.keep:
        # A new folder: nothing already there is written over.
        try:
            os.makedirs(args.keep)
        except OSError as e:
            fail("cannot make %s: %s" % (args.keep, e.strerror))
        profile(bench, bench_args, args.keep)
        print("\nrecord and bench output in " + args.keep)
    else:
        # Made here, new, so removing it takes nothing of anyone else's.
        folder = tempfile.mkdtemp(prefix="seal-profile.")
        try:
            profile(bench, bench_args, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def profile(bench, bench_args, folder):
    record = os.path.join(folder, "sched.data")
    with open(os.path.join(folder, "bench.txt"), "w") as out:
        proc = subprocess.Popen(["perf", "sched", "record", "-o", record, "--", bench] + bench_args, stdout=out,
                                stderr=subprocess.PIPE, text=True)
        _, err = proc.communicate()
    if proc.returncode != 0:
        fail("perf sched record failed (%d): %s" % (proc.returncode, err.strip()[-500:]))
    bench_out = open(os.path.join(folder, "bench.txt")).read()
    print(bench_out)
    timehist = run(["perf", "sched", "timehist", "--state", "-i", record], capture_output=True, text=True).stdout
    rows = rows_of(timehist, ("chain-reference", "sealed-chain"))
    if not rows:
        fail("perf sched timehist gave no rows")

    references = list(dict.fromkeys(r[3] for r in rows if r[2] == "chain-reference"))
    lanes = list(dict.fromkeys(r[3] for r in rows if r[2] == "sealed-chain"))
    if not references or not lanes:
        fail("the record holds %d reference and %d lane threads" % (len(references), len(lanes)))
    # The lanes' process: its main thread runs the cases and writes the output.
    main_tid = next(r[8] for r in rows if r[3] in lanes)
    # The workspace seals the plaintext once before any round; then one lane
    # per seal or unseal case, in the order the rounds ran them.
    cases = ["workspace's own seal"]
    for line in bench_out.splitlines():
        if line.startswith("round "):
            cases += CASE.findall(line)
    if len(cases) != len(lanes):
        print("(%d lanes for %d seal and unseal runs: lanes are numbered instead)\n" % (len(lanes), len(cases)))
        cases = ["lane %d" % (i + 1) for i in range(len(lanes))]

    header = "%-30s %7s %7s %6s %8s %7s %7s  %s" % ("thread", "life s", "cpu s", "on cpu", "ready s", "asleep",
                                                      "disk s", "preempted for")
    print(header)
    for label, tids in (("chain-reference", references), ("sealed-chain", lanes)):
        for i, tid in enumerate(tids):
            life, spent, after = summarise(rows, tid, main_tid)
            name = "reference %d" % (i + 1) if label == "chain-reference" else cases[i]
            who = ", ".join("%s %d" % (k, v) for k, v in after.most_common())
            print("%-30s %7.3f %7.3f %6.2f %8.3f %7.3f %7.3f  %s" % (
                name, life, spent["cpu"] / 1000, spent["cpu"] / 1000 / life if life > 0 else 0.0,
                spent["ready"] / 1000, spent["asleep"] / 1000, spent["disk"] / 1000, who or "-"))


if __name__ == "__main__":
    main()
