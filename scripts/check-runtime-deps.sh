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
#     helper process, GStreamer, the X server of xvfb-run): a few runs under the
#     dynamic loader's trace (LD_DEBUG), unless --static is given.
# Each file is mapped to its package with dpkg -S. The check fails, naming the
# package and a file of it, when a package is neither on install-deps.sh's
# list nor in that list's closure under Depends and Pre-Depends (Recommends do
# not count: install-deps.sh installs with --no-install-recommends), nor part
# of every Debian system (Essential or Priority "required"). It also fails when
# ldd finds a library missing. Files from no package (this build, /usr/local,
# temporary files) are listed, not counted.
set -euo pipefail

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

WORK=$(mktemp -d "${TMPDIR:-/tmp}/cdrc-deps.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/ld" "$WORK/home" "$WORK/shots"
FILES=$WORK/files    # one file per line: path<TAB>why
: >"$FILES"

# --- 1. ldd of everything the build made ------------------------------------
is_elf() { [[ $(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ') == '177ELF' ]]; }

ldd_into() { # why file...
  local why=$1
  shift
  local f out
  for f in "$@"; do
    out=$(ldd "$f" 2>/dev/null) || continue
    awk -v why="$why" -v f="$f" '
      /=> not found/ { print "NOTFOUND\t" $1 " (needed by " f ")"; next }
      / => \// { print $3 "\t" why; next }
      $1 ~ /^\// { print $1 "\t" why }' <<<"$out"
  done
}

mapfile -t built < <(find "$BUILD" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) \
                       -not -path '*/CMakeFiles/*' -size +1k)
elves=()
for f in "${built[@]}"; do is_elf "$f" && elves+=("$f"); done
# ldd runs each file's loader, which is slow; files that need the same
# libraries through the same search path load the same files, so one of each
# kind is enough (readelf reads the needs without loading anything).
declare -A kind_seen=()
kinds=()
for f in "${elves[@]}"; do
  key=$(readelf -d "$f" 2>/dev/null | grep -E '\((NEEDED|RUNPATH|RPATH)\)' | sort | tr -s ' ' | tr '\n' ' ')
  if [[ -z ${kind_seen[$key]:-} ]]; then
    kind_seen[$key]=1
    kinds+=("$f")
  fi
done
export -f ldd_into
printf '%s\0' "${kinds[@]}" \
  | xargs -0 -r -n 25 -P 4 bash -c 'ldd_into "ldd of built files" "$@"' _ >"$WORK/ldd-built"
cat "$WORK/ldd-built" >>"$FILES"

# --- 2. QML modules the interface imports -----------------------------------
QML_DIR=$(/usr/lib/qt6/bin/qtpaths6 --query QT_INSTALL_QML 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/qml)
mapfile -t imports < <(grep -rhoE '^[[:space:]]*import[[:space:]]+[A-Za-z][A-Za-z0-9_.]*' \
                         --include='*.qml' --include='*.js' "$SRC/app/qml" "$SRC/app/tests/qml" \
                       | awk '{ print $2 }' | sort -u)
declare -A seen_module=()
qml_plugins=()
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
      echo "NOTFOUND	QML module $mod (imported by $2; no $qmldir)" >>"$FILES"
    else
      # A module's own qmldir names modules its tools or optional parts use;
      # the runs below show whether any of them is loaded.
      echo "NOTE	QML module $mod (named by $2's qmldir) is not installed" >>"$FILES"
    fi
    return 0
  fi
  printf '%s\tQML module %s\n' "$qmldir" "$mod" >>"$FILES"
  local kind name rest
  while read -r kind name rest; do
    case $kind in
      plugin | optional)
        [[ $kind == optional ]] && { [[ $name == plugin ]] || continue; name=${rest%% *}; }
        if [[ -f $dir/lib$name.so ]]; then
          printf '%s\tQML module %s\n' "$dir/lib$name.so" "$mod" >>"$FILES"
          qml_plugins+=("$dir/lib$name.so")
        fi ;;
      depends | import)
        add_module "$name" "$mod" ;;
    esac
  done <"$qmldir"
}
for m in "${imports[@]}"; do add_module "$m" "app/qml"; done
ldd_into "ldd of QML plug-ins" "${qml_plugins[@]}" >>"$FILES"

# --- 3. what the program and the interface tests open at run time -----------
# Each run is bounded; a run that fails still shows what it loaded.
probe() { # seconds why command...
  local secs=$1 why=$2
  shift 2
  local before after start
  before=$(find "$WORK/ld" -type f | wc -l)
  start=$SECONDS
  (
    export LD_DEBUG=libs,files LD_DEBUG_OUTPUT=$WORK/ld/trace
    export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/home
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
    timeout -k 10 "$secs" "$@" >"$WORK/probe.out" 2>&1 || true
  )
  after=$(find "$WORK/ld" -type f | wc -l)
  echo "run: $why ($((after - before)) processes traced, $((SECONDS - start)) s)"
  # "calling init" names every object the loader set up, with its full path;
  # "file=/..." names those opened with dlopen by path (or tried: the files
  # that do not exist are left out below).
  cat "$WORK"/ld/trace.* 2>/dev/null \
    | sed -nE 's/^ *[0-9]+:\s+calling init: (\/.*)$/\1/p; s/^ *[0-9]+:\s+file=(\/[^ ]+) \[.*dynamically loaded.*$/\1/p' \
    | sort -u | awk -v why="$why" '{ print $0 "\t" why }' >>"$FILES"
  rm -f "$WORK"/ld/trace.*
}

if ((!STATIC)); then
  QML_TESTS=$BUILD/app/tests/qml/app_qml_tests
  XVFB=$(command -v xvfb-run || true)
  if [[ -x $QML_TESTS ]]; then
    # The onboarding guide keeps its choice in QML LocalStorage (Qt SQL's
    # SQLite driver).
    probe 120 "QML test OnboardingGuide (offscreen)" env QT_QPA_PLATFORM=offscreen \
      CINDREL_QML_IMPORT_OVERRIDES="$SRC/app/tests/qml/fakes" \
      "$QML_TESTS" -input "$SRC/app/tests/qml/offscreen/tst_OnboardingGuide.qml"
  fi
  # The sign-in page's real web view and the main window on an X display.
  if [[ -x $BUILD/app/tests/qml/app_qml_preview && -n $XVFB ]]; then
    probe 150 "interface preview (xcb, web engine)" env QT_QPA_PLATFORM=xcb \
      "$XVFB" -a -s "-screen 0 1440x900x24" "$BUILD/app/tests/qml/app_qml_preview" "$WORK/shots" en
  fi
  # The program itself: start, sign-in and main area against the stand-ins.
  STANDIN=$BUILD/testsupport/standin/cdrc-standin
  if [[ -x $BUILD/app/cindrel-client && -x $STANDIN && -n $XVFB ]]; then
    probe 300 "program start-up (xcb)" env -u QT_QPA_PLATFORM \
      "$XVFB" -a -s "-screen 0 1440x900x24" "$PY" "$SRC/app/tests/smoke/startup_smoke.py" \
      --client "$BUILD/app/cindrel-client" --standin "$STANDIN"
  fi
fi

# --- 4. packages ------------------------------------------------------------
"$PY" - "$FILES" "$INSTALL_DEPS" "$BUILD" <<'EOF'
import os, re, subprocess, sys

files_list, install_deps, build = sys.argv[1:4]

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
for line in open(files_list):
    path, reason = line.rstrip('\n').split('\t', 1)
    if path.startswith('/') and not os.path.exists(path):
        continue
    if path == 'NOTFOUND':
        missing_libs.append(reason)
    elif path == 'NOTE':
        notes.append(reason)
    else:
        why.setdefault(path, reason)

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
    go in four batches side by side."""
    paths = sorted(paths)
    step = max(1, -(-len(paths) // 4))
    procs = [subprocess.Popen(['dpkg', '-S', *paths[i:i + step]], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
             for i in range(0, len(paths), step)]
    for proc in procs:
        out, _ = proc.communicate()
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
if bad or missing_libs:
    sys.exit(1)
print("every package the build and its tests load is installed by scripts/install-deps.sh")
EOF
