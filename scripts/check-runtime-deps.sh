#!/usr/bin/env bash
# Checks that scripts/install-deps.sh installs every Debian package whose
# files the built program and its tests load.
#
# usage: scripts/check-runtime-deps.sh BUILD_DIR [--static]
#
# It collects the shared objects and QML modules in use:
#   - ldd of every ELF file the build made (programs, libraries, plug-ins);
#   - the QML modules app/qml and its tests import: their qmldir files, the
#     plug-ins they name, the modules those depend on, and ldd of the plug-ins;
#   - what the program and the interface tests open at run time (Qt platform,
#     SQL, image-format and theme plug-ins, QML modules, the web engine and its
#     helper process, GStreamer, the X server of scripts/with-xvfb): a few runs
#     under the dynamic loader's trace (LD_DEBUG), unless --static is given;
#   - Qt's translation catalogues the interface opens in Chinese: read as
#     files, not loaded, so one run is traced with strace as well.
# Each file is mapped to its package with dpkg -S. The check fails, naming the
# package and a file of it, when a package is neither on install-deps.sh's
# list nor in that list's closure under Depends and Pre-Depends (Recommends do
# not count: install-deps.sh installs with --no-install-recommends), nor part
# of every Debian system (Essential or Priority "required"). It also fails when
# ldd finds a library missing. Files from no package (this build, /usr/local,
# temporary files) are listed, not counted.
#
# It cannot pass by checking nothing: it fails when a tool it runs fails
# (readelf, ldd, dpkg -S, qtpaths6), when a program a run needs or Xvfb
# is missing, when a run fails or the loader never started the run's program,
# and when a source (the built files, the QML modules, their plug-ins, each
# run) yields no file or no file of any package. It prints, per source, how
# many files and packages it saw.
set -euo pipefail
# Every tool's output is read as text: its untranslated form is the one parsed.
export LC_ALL=C
unset LANGUAGE

if (($# < 1)); then
  echo "usage: $0 BUILD_DIR [--static]" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
STATIC=0
[[ ${2:-} == --static ]] && STATIC=1
SRC=$(cd "$(dirname "$0")/.." && pwd)
INSTALL_DEPS=${CDRC_INSTALL_DEPS:-$SRC/scripts/install-deps.sh}
PY=/usr/bin/python3

fail() {
  echo "runtime_deps: $*" >&2
  exit 1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/cdrc-deps.XXXXXX")
# The runs of part 1 are bounded; an early exit waits for them before it
# removes their folders.
trap 'wait; rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/ld" "$WORK/shots"
FILES=$WORK/files     # one file per line: path<TAB>source<TAB>why
SOURCES=$WORK/sources # every source that must yield files and packages
: >"$FILES"
: >"$SOURCES"

# --- 1. what the program and the interface tests open at run time: started ---
# Each run is bounded, with room for a busy machine (there a traced QML test
# run has taken more than five minutes). The runs are independent (each has its own trace folder
# and home, and scripts/with-xvfb gives each an X server of its own on a
# display the server chose), so they run side by side,
# and beside the static collection below: most of their time is spent
# waiting, on start-up and on the program's own timers. A run whose program
# fails, or that the loader never started, leaves what it did not reach
# untraced: it is made again, up to three attempts within the run's bound
# (the programs' own verdicts are their tests'). Their results are collected
# in part 4, where a run none of whose attempts succeeded fails the check.
ATTEMPTS=3
probes=0
probe() { # seconds why program command...
  local secs=$1 why=$2 program=$3
  shift 3
  local n=$((++probes))
  local dir=$WORK/ld/$n
  mkdir -m 700 "$dir"
  echo "run: $why" >>"$SOURCES"
  printf '%s\n%s\n' "$why" "$program" >"$dir.what"
  : >"$dir.files"
  : >"$dir.programs"
  (
    start=$SECONDS
    attempt=0
    while :; do
      attempt=$((attempt + 1))
      rm -rf "$dir/home" "$dir"/trace.*
      mkdir -m 700 "$dir/home"
      status=0
      (
        export LD_DEBUG=libs,files LD_DEBUG_OUTPUT=$dir/trace
        export HOME=$dir/home XDG_RUNTIME_DIR=$dir/home
        # As the web-engine tests run: the web engine frees some of its own
        # objects with a sized delete of another size (not this program's memory),
        # and on an X server the keyboard library's strndup of names without a
        # NUL trips the strict string checks (app/tests/smoke/startup_smoke.py).
        export ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0:abort_on_error=0:strict_string_checks=0
        exec timeout -k 10 "$((secs - (SECONDS - start)))" "$@" >"$dir/probe.out" 2>&1
      ) || status=$?
      # "calling init" names every object the loader set up, with its full path;
      # "file=/..." names those opened with dlopen by path (or tried: the files
      # that do not exist are left out below).
      find "$dir" -maxdepth 1 -type f -name 'trace.*' -exec cat {} + \
        | sed -nE 's/^ *[0-9]+:\s+calling init: (\/.*)$/\1/p; s/^ *[0-9]+:\s+file=(\/[^ ]+) \[.*dynamically loaded.*$/\1/p' \
        | sort -u | awk -v why="$why" '{ print $0 "\trun: " why "\t" why }' >>"$dir.files"
      # The programs the loader started in this run, as each was named.
      find "$dir" -maxdepth 1 -type f -name 'trace.*' -exec cat {} + \
        | sed -nE 's/^ *[0-9]+:\s+initialize program: (.*)$/\1/p' | sort -u >"$dir.programs"
      # Catalogues (*.qm) a run traced with strace opened (its lines are in the
      # run's output): Qt's catalogues are files read, not objects loaded.
      sed -nE 's/^(\[pid +[0-9]+\] )?open(at)?\((AT_FDCWD, )?"(\/[^"]+\.qm)",.*\) = [0-9]+$/\4/p' "$dir/probe.out" \
        | sort -u | awk -v why="$why" '{ print $0 "\tQt catalogues\t" why }' >>"$dir.files"
      traced=$(find "$dir" -maxdepth 1 -type f -name 'trace.*' | wc -l)
      started=0
      grep -qxF -e "$program" -e "$(basename "$program")" "$dir.programs" && started=1
      ((status == 0 && started)) && break
      # The attempt's output is kept for part 4, which shows its end.
      mv "$dir/probe.out" "$dir.attempt$attempt.out"
      printf '%s %s\n' "$status" "$started" >"$dir.attempt$attempt"
      ((attempt < ATTEMPTS && secs - (SECONDS - start) > 0)) || break
    done
    printf '%s %s %s %s %s\n' "$status" "$traced" "$((SECONDS - start))" "$attempt" "$started" >"$dir.summary"
  ) &
}

if ((!STATIC)); then
  QML_TESTS=$BUILD/app/tests/qml/app_qml_tests
  PREVIEW=$BUILD/app/tests/qml/app_qml_preview
  CLIENT=$BUILD/app/cindrel-client
  STANDIN=$BUILD/testsupport/standin/cdrc-standin
  for program in "$QML_TESTS" "$PREVIEW" "$CLIENT" "$STANDIN"; do
    [[ -x $program ]] || fail "$program is missing: the runs that show what is loaded at run time need it (--static skips them)"
  done
  command -v Xvfb >/dev/null \
    || fail "Xvfb is missing: the runs on an X display need it (scripts/install-deps.sh installs xvfb; --static skips the runs)"
  XVFB=$SRC/scripts/with-xvfb
  # The onboarding guide keeps its choice in QML LocalStorage (Qt SQL's
  # SQLite driver).
  probe 600 "QML test OnboardingGuide (offscreen)" "$QML_TESTS" env QT_QPA_PLATFORM=offscreen \
    CINDREL_QML_IMPORT_OVERRIDES="$SRC/app/tests/qml/fakes" \
    "$QML_TESTS" -input "$SRC/app/tests/qml/offscreen/tst_OnboardingGuide.qml"
  # Qt's own catalogue, which the interface loads beside the program's in
  # Chinese (the encryption dialog's file chooser shows Qt's texts).
  STRACE=$(command -v strace) \
    || fail "strace is missing: the run that shows which catalogues are opened needs it (scripts/install-deps.sh installs it)"
  echo "Qt catalogues" >>"$SOURCES"
  probe 600 "QML test EncryptDialogs (offscreen, Chinese)" "$QML_TESTS" "$STRACE" -f -qq --seccomp-bpf \
    -e trace=open,openat -e status=successful env QT_QPA_PLATFORM=offscreen \
    CINDREL_QML_IMPORT_OVERRIDES="$SRC/app/tests/qml/fakes" \
    "$QML_TESTS" -input "$SRC/app/tests/qml/offscreen/tst_EncryptDialogs.qml"
  # The sign-in page's real web view and the main window on an X display.
  probe 600 "interface preview (xcb, web engine)" "$PREVIEW" env QT_QPA_PLATFORM=xcb \
    "$XVFB" "$PREVIEW" "$WORK/shots" en
  # The program itself: start, sign-in and main area against the stand-ins.
  probe 900 "program start-up (xcb)" "$CLIENT" env -u QT_QPA_PLATFORM \
    "$XVFB" "$PY" "$SRC/app/tests/smoke/startup_smoke.py" \
    --client "$CLIENT" --standin "$STANDIN"
fi

# --- 2. ldd of everything the build made ------------------------------------
ldd_into() { # source file...
  local source=$1
  shift
  local f out
  for f in "$@"; do
    if ! out=$(ldd "$f" 2>&1); then
      echo "runtime_deps: ldd failed on $f: $out" >&2
      exit 1
    fi
    awk -v source="$source" -v f="$f" '
      /=> not found/ { print "NOTFOUND\t" source "\t" $1 " (needed by " f ")"; next }
      / => \// { print $3 "\t" source "\t" source; next }
      $1 ~ /^\// { print $1 "\t" source "\t" source }' <<<"$out"
  done
}

# ldd runs each file's loader, which is slow; files that need the same
# libraries through the same search path load the same files, so one of each
# kind is enough. Which files are ELF and what each needs (readelf reads the
# needs without loading anything) is found by one process and one readelf for
# all of them: a process per file costs more than the reading.
# A file with a dynamic section (read from its program headers, not from
# readelf) that readelf shows no needed library for is a needs line this does
# not understand: every such file would look alike and only one be checked.
"$PY" - "$BUILD" >"$WORK/kinds" <<'EOF' || fail "could not tell the kinds of the built files (above)"
import os, stat, struct, subprocess, sys

PT_DYNAMIC = 2

def dynamic(head, f):
    """Whether the ELF file has a dynamic section (PT_DYNAMIC), read from its
    program headers."""
    if len(head) < 64 or head[4] not in (1, 2) or head[5] not in (1, 2):
        return False
    wide, order = head[4] == 2, '<' if head[5] == 1 else '>'
    if wide:
        phoff, = struct.unpack_from(order + 'Q', head, 32)
        phentsize, phnum = struct.unpack_from(order + 'HH', head, 54)
    else:
        phoff, = struct.unpack_from(order + 'I', head, 28)
        phentsize, phnum = struct.unpack_from(order + 'HH', head, 42)
    f.seek(phoff)
    table = f.read(phentsize * phnum)
    return any(struct.unpack_from(order + 'I', table, i * phentsize)[0] == PT_DYNAMIC
               for i in range(len(table) // phentsize) if phentsize >= 4)

build = sys.argv[1]
elves = []
dynamic_elves = set()
for root, dirs, names in os.walk(build):
    dirs[:] = sorted(d for d in dirs if d != 'CMakeFiles')
    for name in sorted(names):
        path = os.path.join(root, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode) or st.st_size <= 1024:
            continue
        if not (st.st_mode & stat.S_IXUSR or name.endswith('.so') or '.so.' in name):
            continue
        try:
            with open(path, 'rb') as f:
                head = f.read(64)
                if head[:4] != b'\x7fELF':
                    continue
                if dynamic(head, f):
                    dynamic_elves.add(path)
        except (OSError, struct.error):
            continue
        elves.append(path)
if not elves:
    sys.exit(f"no ELF file (program, library, plug-in) in {build}: is it a build folder?")
res = subprocess.run(['readelf', '-d', '--', *elves], capture_output=True, text=True)
if res.returncode != 0:
    sys.exit(f"readelf -d failed (status {res.returncode}): {res.stderr.strip()}")
needs = {}
needy = set()  # files with at least one needed library
current = elves[0] if len(elves) == 1 else None
headed = set()
for line in res.stdout.splitlines():
    if line.startswith('File: '):
        current = line[len('File: '):]
        headed.add(current)
    elif current and any(t in line for t in ('(NEEDED)', '(RUNPATH)', '(RPATH)')):
        needs.setdefault(current, []).append(' '.join(line.split()))
        if '(NEEDED)' in line:
            needy.add(current)
# With several files readelf heads each one's part with its name; a part
# this cannot attribute would leave the file's needs unseen.
if len(elves) > 1 and headed != set(elves):
    unheaded = sorted(set(elves) - headed)
    sys.exit(f"readelf -d named {len(headed & set(elves))} of the {len(elves)} ELF files "
             f"in its output (first unnamed: {unheaded[0]}); its output is not in the form read here")
unread = [path for path in elves if path in dynamic_elves and path not in needy]
if unread:
    sys.exit(f"readelf -d named no needed library for {len(unread)} of the {len(dynamic_elves)} "
             f"dynamically linked files (first: {unread[0]}); its output is not in the form read here")
seen = set()
for path in elves:
    key = '\n'.join(sorted(needs.get(path, [])))
    if key not in seen:
        seen.add(key)
        sys.stdout.write(path + '\0')
print(f"ldd of built files: {len(elves)} ELF files, {len(seen)} kinds of needs", file=sys.stderr)
EOF
export -f ldd_into
echo "ldd of built files" >>"$SOURCES"
# The jobs run side by side, and a job's lines can leave it in more than one
# write: each job writes a file of its own, so that no line is cut by another.
mkdir -m 700 "$WORK/ldd-built"
export LDD_BUILT=$WORK/ldd-built
xargs -0 -r -n 25 -P 4 bash -c 'ldd_into "ldd of built files" "$@" >"$(mktemp -p "$LDD_BUILT")"' _ <"$WORK/kinds" \
  || fail "ldd of the built files failed (above)"
find "$WORK/ldd-built" -type f -exec cat {} + >>"$FILES"

# --- 3. QML modules the interface imports ------------------------------------
QTPATHS=$(command -v qtpaths6 || echo /usr/lib/qt6/bin/qtpaths6)
QML_DIR=$("$QTPATHS" --query QT_INSTALL_QML) || fail "$QTPATHS --query QT_INSTALL_QML failed"
[[ -d $QML_DIR ]] || fail "Qt's QML folder $QML_DIR (from $QTPATHS) does not exist"
imports_text=$(grep -rhoE '^[[:space:]]*import[[:space:]]+[A-Za-z][A-Za-z0-9_.]*' \
                 --include='*.qml' --include='*.js' "$SRC/app/qml" "$SRC/app/tests/qml") \
  || fail "no QML import found under $SRC/app/qml and $SRC/app/tests/qml (grep status $?)"
mapfile -t imports < <(awk '{ print $2 }' <<<"$imports_text" | sort -u)
declare -A seen_module=()
qml_plugins=()
echo "QML modules" >>"$SOURCES"
add_module() { # dotted module name, importer
  local mod=$1 dir qmldir
  [[ -n ${seen_module[$mod]:-} ]] && return 0
  seen_module[$mod]=1
  dir=$QML_DIR/${mod//.//}
  qmldir=$dir/qmldir
  if [[ ! -f $qmldir ]]; then
    # Modules of this program (Cindrel.*, the tests' own) live in the build.
    if [[ $mod == Cindrel* || $mod == TestSupport* ]]; then return 0; fi
    if [[ $2 == app/qml ]]; then
      echo "NOTFOUND	QML modules	QML module $mod (imported by $2; no $qmldir)" >>"$FILES"
    else
      # A module's own qmldir names modules its tools or optional parts use;
      # the runs below show whether any of them is loaded.
      echo "NOTE	QML modules	QML module $mod (named by $2's qmldir) is not installed" >>"$FILES"
    fi
    return 0
  fi
  printf '%s\tQML modules\tQML module %s\n' "$qmldir" "$mod" >>"$FILES"
  local kind name rest
  while read -r kind name rest; do
    case $kind in
      plugin | optional)
        [[ $kind == optional ]] && { [[ $name == plugin ]] || continue; name=${rest%% *}; }
        if [[ -f $dir/lib$name.so ]]; then
          printf '%s\tQML modules\tQML module %s\n' "$dir/lib$name.so" "$mod" >>"$FILES"
          qml_plugins+=("$dir/lib$name.so")
        fi ;;
      depends | import)
        add_module "$name" "$mod" ;;
    esac
  done <"$qmldir"
}
for m in "${imports[@]}"; do add_module "$m" "app/qml"; done
echo "ldd of QML plug-ins" >>"$SOURCES"
if ((${#qml_plugins[@]})); then
  ldd_into "ldd of QML plug-ins" "${qml_plugins[@]}" >>"$FILES"
fi

# --- 4. what those runs loaded -----------------------------------------------
if ((!STATIC)); then
  wait
  for ((n = 1; n <= probes; n++)); do
    { read -r why; read -r program; } <"$WORK/ld/$n.what"
    # A run whose collection did not finish has no summary: the check cannot
    # tell what it loaded.
    [[ -f $WORK/ld/$n.summary ]] || fail "run \"$why\" did not finish its collection"
    read -r status traced secs attempts started <"$WORK/ld/$n.summary"
    files=$(sort -u "$WORK/ld/$n.files" | wc -l)
    echo "run: $why: status $status, $traced processes traced, $files files opened, $secs s"
    for ((a = 1; a <= attempts; a++)); do
      [[ -f $WORK/ld/$n.attempt$a ]] || continue
      read -r attempt_status attempt_started <"$WORK/ld/$n.attempt$a"
      why_failed="status $attempt_status"
      ((attempt_status == 124)) && why_failed="timed out: status 124"
      ((attempt_status == 0 && !attempt_started)) && why_failed="$program never started"
      if ((a < attempts || (status == 0 && started))); then
        echo "run: $why: attempt $a failed ($why_failed), made again"
      else
        echo "run: $why: attempt $a failed ($why_failed)"
      fi
      echo "--- the end of the output of attempt $a of \"$why\":" >&2
      tail -n 40 "$WORK/ld/$n.attempt$a.out" >&2 || true
    done
    if ((status != 0)); then
      unchecked="what it did not reach is unchecked"
      ((attempts > 1)) || fail "run \"$why\" failed (status $status; the end of its output is above)" \
        "and its bound left no time for another attempt: $unchecked"
      fail "run \"$why\" failed in each of its $attempts attempts (last status $status; the end of each one's" \
        "output is above): $unchecked"
    fi
    # The loader names the programs it starts as they were started: by path
    # or by name alone.
    if ((!started)); then
      fail "run \"$why\" traced $traced processes, none of them $program"
    fi
    cat "$WORK/ld/$n.files" >>"$FILES"
  done
fi

# --- 5. packages -------------------------------------------------------------
"$PY" - "$FILES" "$INSTALL_DEPS" "$BUILD" "$SOURCES" <<'EOF'
import os, re, subprocess, sys

files_list, install_deps, build, sources_list = sys.argv[1:5]

# The install list: the words of the PACKAGES=( ... ) array, comments dropped.
text = open(install_deps).read()
m = re.search(r'^PACKAGES=\((.*?)^\)', text, re.S | re.M)
if not m:
    sys.exit(f"no PACKAGES=( ... ) list in {install_deps}")
listed = set()
for line in m.group(1).splitlines():
    listed.update(line.split('#', 1)[0].split())

why = {}
missing_libs = []
notes = []
sources = {s.rstrip('\n'): set() for s in open(sources_list) if s.strip()}
for line in open(files_list):
    path, source, reason = line.rstrip('\n').split('\t', 2)
    if path.startswith('/') and not os.path.exists(path):
        continue
    if path == 'NOTFOUND':
        missing_libs.append(reason)
    elif path == 'NOTE':
        notes.append(reason)
    else:
        why.setdefault(path, reason)
        sources.setdefault(source, set()).add(path)

def variants(p):
    out = [p]
    r = os.path.realpath(p)
    for q in (p, r):
        out.append(q)
        if q.startswith('/usr/'):
            out.append(q[4:])
        elif q.startswith(('/lib', '/bin', '/sbin')):
            out.append('/usr' + q)
    seen, res = set(), []
    for q in out:
        if q not in seen:
            seen.add(q)
            res.append(q)
    return res

owner = {}
def ask_dpkg(paths):
    """dpkg -S compares every name against every file it knows, so the names
    go in four batches side by side. It ends with status 1 when some name
    belongs to no package, saying so for each; any other status or message is
    a failure of dpkg, and the check cannot go on without it."""
    paths = sorted(paths)
    step = max(1, -(-len(paths) // 4))
    procs = [subprocess.Popen(['dpkg', '-S', *paths[i:i + step]], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
             for i in range(0, len(paths), step)]
    for proc in procs:
        out, err = proc.communicate()
        unexpected = [l for l in err.splitlines()
                      if l.strip() and not l.startswith('dpkg-query: no path found matching pattern ')]
        if proc.returncode not in (0, 1) or unexpected or (proc.returncode == 1 and not err.strip()):
            sys.exit(f"runtime_deps: dpkg -S failed (status {proc.returncode}): "
                     + ('; '.join(unexpected) or err.strip() or 'no message'))
        for line in out.splitlines():
            if line.startswith('diversion '):
                continue
            pkgs, sep, path = line.partition(': ')
            if sep:
                owner[path] = [p.strip().split(':')[0] for p in pkgs.split(',')]

# The path as loaded first; its other spellings only for what is still unknown.
ask_dpkg({p for p in why if p.startswith('/')})
ask_dpkg({v for p in why if p not in owner for v in variants(p)[1:]})

needed = {}      # package -> a file of it and why it is loaded
unowned = {}
for p, reason in sorted(why.items()):
    pk = next((owner[v] for v in variants(p) if v in owner), None)
    if pk is None:
        unowned[p] = reason
        continue
    for name in pk:
        needed.setdefault(name, (p, reason))

# Installed packages: dependencies, what they provide, essential or required.
fmt = '${Package}\t${Status}\t${Essential}\t${Priority}\t${Pre-Depends}\t${Depends}\t${Provides}\n'
res = subprocess.run(['dpkg-query', '-W', '-f', fmt], capture_output=True, text=True, check=True)
deps, providers, base = {}, {}, set()
for line in res.stdout.splitlines():
    name, status, essential, priority, pre, dep, provides = line.split('\t')
    if not status.endswith(' installed'):
        continue
    deps[name] = [g for g in (pre + ',' + dep).split(',') if g.strip()]
    if essential == 'yes' or priority == 'required':
        base.add(name)
    for pr in provides.split(','):
        pr = pr.strip().split(' ')[0].split(':')[0]
        if pr:
            providers.setdefault(pr, set()).add(name)

def resolve(group):
    """The installed packages that satisfy a dependency "a | b | c" the way a
    clean install does: the first alternative; a virtual name by what provides it."""
    alts = [a.strip().split(' ')[0].split(':')[0] for a in group.split('|')]
    for a in alts:
        if a in deps:
            return {a}
        if a in providers:
            return providers[a]
        # The first alternative is a real package not installed here: a clean
        # install would take it instead, so nothing here counts for this group.
        break
    return set()

closure = set()
stack = [p for p in listed if p in deps] + sorted(base)
while stack:
    p = stack.pop()
    if p in closure:
        continue
    closure.add(p)
    for g in deps.get(p, []):
        stack.extend(resolve(g) - closure)

not_installed = sorted(p for p in listed if p not in deps and p not in providers)
bad = sorted(p for p in needed if p not in closure)

print(f"{len(why)} files loaded, from {len(needed)} packages; "
      f"{len(listed)} packages listed, {len(closure)} with their dependencies and the base system")
# Every source has to show something: one that yields no file, or files of
# no package, means a tool or a run failed to report, not that nothing is
# needed.
empty = []
for source, paths in sources.items():
    packages = {name for p in paths for v in variants(p) if v in owner for name in owner[v]}
    print(f"source {source}: {len(paths)} files, {len(packages)} packages")
    if not paths or not packages:
        empty.append(source)
for p, reason in sorted(unowned.items()):
    if p.startswith(build + '/'):
        continue
    print(f"note: {p} ({reason}) belongs to no package")
for n in notes:
    print(f"note: {n}")
for p in not_installed:
    print(f"note: listed package {p} is not installed here")
for m in missing_libs:
    print(f"MISSING: {m}")
for p in bad:
    f, reason = needed[p]
    print(f"MISSING package: {p} (not installed by scripts/install-deps.sh; "
          f"{f} is loaded: {reason})")
for source in empty:
    print(f"EMPTY source: {source} yielded no " + ("file" if not sources[source] else "file of any package"))
if bad or missing_libs or empty:
    sys.exit(1)
print("every package the build and its tests load is installed by scripts/install-deps.sh")
EOF
