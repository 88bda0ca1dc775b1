#!/usr/bin/python3
"""scripts/with-xvfb on the machine's Xvfb: the command finds its own server
on DISPLAY, open to its cookie only; new connections are served whenever they
come, also right after the last client left; runs side by side and beside X
servers that another program started get displays of their own; the server
ends with the command; a server that does not start or ends early fails the
run, saying why; the command's status is the run's.

  with_xvfb_test.py [WRAPPER]   (default: the with-xvfb beside this folder)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, "..", "with-xvfb")
PY = "/usr/bin/python3"
# Any one run, on a loaded machine.
LIMIT = 600

# Connects to $DISPLAY COUNT times one after the other, as programs started
# one after another and short-lived pollers do; prints each refusal and the
# screen size; ends 1 when a connection was refused.
CONNECT = r'''
import os, sys
from Xlib import display, error
count = int(sys.argv[1])
refused = 0
size = None
for i in range(count):
    try:
        d = display.Display()
        root = d.screen().root.get_geometry()
        size = "%dx%d" % (root.width, root.height)
        d.close()
    except (error.DisplayError, error.ConnectionClosedError) as e:
        refused += 1
        print("connection %d refused: %s" % (i + 1, e))
print("display %s screen %s refused %d of %d" % (os.environ.get("DISPLAY"), size, refused, count))
sys.exit(1 if refused else 0)
'''

# The server of this run: the Xvfb children of the nearest ancestor (the
# wrapper) that has any; servers of other programs are children of others.
SERVER_PID = r'''
import os
def stat(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None, None
    return text[text.index("(") + 1:text.rindex(")")], int(text.rsplit(")", 1)[1].split()[1])
children = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        name, parent = stat(entry)
        if name == "Xvfb":
            children.setdefault(parent, []).append(entry)
pid = stat(os.getpid())[1]
while pid and pid > 1 and pid not in children:
    pid = stat(pid)[1]
print("\n".join(children.get(pid, [])) if pid and pid > 1 else "")
'''


def run(args, env=None, timeout=LIMIT):
    res = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    return res.returncode, res.stdout + res.stderr


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def case_display_and_status(work):
    """The command reaches a server with the screen it asked for, its status is
    the run's, and the server is gone after the run."""
    pid_file = os.path.join(work, "server-pid")
    script = ('%s -c %s 1 && %s -c %s > %s; exit 3'
              % (PY, quote(CONNECT), PY, quote(SERVER_PID), pid_file))
    code, out = run([WRAPPER, "-s", "-screen 0 1000x700x24", "sh", "-c", script])
    problems = []
    if code != 3:
        problems.append("ended with status %d, not the command's 3" % code)
    if not re.search(r"^display :[0-9]+ screen 1000x700 refused 0 of 1$", out, re.M):
        problems.append("the command did not reach a 1000x700 screen")
    pids = open(pid_file).read().split() if os.path.exists(pid_file) else []
    if len(pids) != 1:
        problems.append("the command saw %d servers of its run, not one" % len(pids))
    elif alive(int(pids[0])):
        problems.append("the server %s still runs after the run" % pids[0])
    return problems, out


def case_connections_in_a_row(work):
    """Three hundred connections one after the other, each opened after the
    previous one closed: every one is served (a server that resets when its
    last client leaves drops some)."""
    code, out = run([WRAPPER, PY, "-c", CONNECT, "300"])
    problems = [] if code == 0 and re.search(r"refused 0 of 300$", out, re.M) else ["connections were refused"]
    return problems, out


def case_cookie_only(work):
    """A client without the run's cookie is refused."""
    empty = os.path.join(work, "no-cookie")
    open(empty, "w").close()
    code, out = run([WRAPPER, "sh", "-c", 'XAUTHORITY=%s exec %s -c %s 1' % (empty, PY, quote(CONNECT))])
    problems = []
    if code == 0 or not re.search(r"^connection 1 refused: ", out, re.M):
        problems.append("a client without the cookie was let in (status %d)" % code)
    return problems, out


def case_beside_others(work):
    """Three runs side by side while another program's X servers hold the
    lowest free displays: each run reaches its own server (its own screen
    size) on a display of its own."""
    others = []
    held = []
    try:
        # Another program's servers on the displays a new server would try first.
        for number in range(0, 64):
            if len(held) == 3:
                break
            if os.path.exists("/tmp/.X%d-lock" % number):
                continue
            log = open(os.path.join(work, "other-%d.log" % number), "w")
            proc = subprocess.Popen(["Xvfb", ":%d" % number, "-nolisten", "tcp", "-displayfd", "1"],
                                    stdout=subprocess.PIPE, stderr=log, text=True)
            line = proc.stdout.readline()
            if line.strip() == str(number):
                others.append(proc)
                held.append(number)
            else:
                proc.wait(LIMIT)
        runs = [subprocess.Popen([WRAPPER, "-s", "-screen 0 %dx700x24" % (900 + i), PY, "-c", CONNECT, "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for i in range(3)]
        outs = [r.communicate(timeout=LIMIT)[0] for r in runs]
        codes = [r.returncode for r in runs]
    finally:
        for proc in others:
            proc.terminate()
            proc.wait(LIMIT)
    out = "other program's servers on %s\n" % ", ".join(":%d" % n for n in held) + "".join(outs)
    problems = []
    if len(held) != 3:
        problems.append("could not start the other program's servers")
    displays = []
    for i, (code, text) in enumerate(zip(codes, outs)):
        found = re.search(r"^display :([0-9]+) screen %dx700 refused 0 of 20$" % (900 + i), text, re.M)
        if code != 0 or not found:
            problems.append("run %d did not reach its own server (status %d)" % (i, code))
        else:
            displays.append(int(found.group(1)))
    if len(set(displays)) != len(displays) or set(displays) & set(held):
        problems.append("displays shared: runs on %s, the other program's on %s" % (displays, held))
    return problems, out


def case_server_does_not_start(work):
    code, out = run([WRAPPER, "-s", "-no-such-option", "true"])
    problems = []
    if code == 0:
        problems.append("passed though the server did not start")
    for pattern in (r"the X server ended before it reported a display", r"Unrecognized option: -no-such-option"):
        if not re.search(pattern, out):
            problems.append("does not say /%s/" % pattern)
    return problems, out


def case_server_ends_early(work):
    # The command stops its own server, waits until it has ended (gone or a
    # zombie: a loaded machine takes its time), then ends 0.
    script = ('for p in $(%s -c %s); do kill $p; while [ -e /proc/$p ] && '
              '! grep -q "^[0-9]* ([^)]*) Z" /proc/$p/stat; do sleep 0.1; done; done' % (PY, quote(SERVER_PID)))
    code, out = run([WRAPPER, "sh", "-c", script])
    problems = []
    if code == 0:
        problems.append("passed though its server ended during the run")
    if not re.search(r"the X server of :[0-9]+ ended before the command did", out):
        problems.append("does not say that the server ended")
    return problems, out


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


CASES = [
    ("the command's display, status and server's end", case_display_and_status),
    ("connections one after the other", case_connections_in_a_row),
    ("only the run's cookie lets in", case_cookie_only),
    ("side by side, beside another program's servers", case_beside_others),
    ("a server that does not start", case_server_does_not_start),
    ("a server that ends during the run", case_server_ends_early),
]


def main():
    for needed in (WRAPPER, PY):
        if not os.access(needed, os.X_OK):
            sys.exit("with_xvfb_test: %s is missing" % needed)
    for tool in ("Xvfb", "xauth"):
        if shutil.which(tool) is None:
            sys.exit("with_xvfb_test: %s is missing (scripts/install-deps.sh installs it)" % tool)
    failed = 0
    for name, case in CASES:
        with tempfile.TemporaryDirectory(prefix="with-xvfb-test-") as work:
            problems, output = case(work)
        if problems:
            failed += 1
            print("FAIL %s: %s\n%s" % (name, "; ".join(problems), textwrap.indent(output.rstrip(), "    | ")))
        else:
            print("ok   %s" % name)
    print("%d of %d cases failed" % (failed, len(CASES)))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
