#!/usr/bin/env bash
# Runs the README's test command on a fresh Debian 12 system: a debootstrap
# chroot that starts clean for every run. Developer tool, not run by CI.
#
# usage: scripts/fresh-machine-run.sh [COMMIT]      (as root; COMMIT defaults to HEAD)
#        scripts/fresh-machine-run.sh --base-only    (only make the base system)
#
#   FRESH_ROOT  where the chroots live (default /work/chroot)
#               $FRESH_ROOT/base  pristine debootstrap of bookworm, made once and kept
#               $FRESH_ROOT/run   copy of base for this run (replaced by the next run)
#   FRESH_CPUS  optional CPU list for taskset (e.g. 0-3), to leave cores to others
#
# The repository is cloned at COMMIT into the run's /root/src (committed files
# only, no working-tree leftovers), and exactly
#   scripts/install-deps.sh && scripts/build-and-test.sh
# runs there as root. The whole output goes to $FRESH_ROOT/run.log; the script
# prints CTest's summary line and exits with the command's status.
set -euo pipefail

if ((EUID != 0)); then
  echo "fresh-machine-run.sh: run as root (debootstrap, chroot and mounts need it)" >&2
  exit 2
fi

BASE_ONLY=0
if [[ ${1:-} == --base-only ]]; then
  BASE_ONLY=1
  shift
fi
REPO=$(cd "$(dirname "$0")/.." && git rev-parse --show-toplevel)
COMMIT=$(git -C "$REPO" rev-parse --verify "${1:-HEAD}^{commit}")
FRESH_ROOT=${FRESH_ROOT:-/work/chroot}
BASE=$FRESH_ROOT/base
RUN=$FRESH_ROOT/run
LOG=$FRESH_ROOT/run.log
SUITE=bookworm

# The mirror the host's apt sources use for Debian itself.
host_mirror() {
  local m=""
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    m=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' \
          /etc/apt/sources.list.d/*.sources)
  fi
  if [[ -z $m && -f /etc/apt/sources.list ]]; then
    m=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:\/\/.*\/debian\/?$/) { print $i; exit } }' \
          /etc/apt/sources.list)
  fi
  echo "${m:-http://deb.debian.org/debian}"
}

# Lists every mount point at or below $1, deepest first.
mounts_below() {
  awk -v p="$1" '$2 == p || index($2, p "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}

unmount_run() {
  local m
  for m in $(mounts_below "$RUN"); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}

if [[ ! -x $BASE/bin/bash ]]; then
  command -v debootstrap >/dev/null || { echo "debootstrap is not installed (apt-get install debootstrap)" >&2; exit 2; }
  MIRROR=$(host_mirror)
  echo "Making the base system ($SUITE from $MIRROR) in $BASE"
  rm -rf "$BASE.partial"
  mkdir -p "$FRESH_ROOT"
  chmod 700 "$FRESH_ROOT"
  debootstrap "$SUITE" "$BASE.partial" "$MIRROR"
  # The same suites a freshly installed Debian 12 uses: the release, its updates
  # and the security archive.
  SECURITY=${MIRROR%/debian}/debian-security
  SECURITY=${SECURITY%/}
  [[ $MIRROR == *deb.debian.org* ]] && SECURITY=http://deb.debian.org/debian-security
  cat >"$BASE.partial/etc/apt/sources.list" <<EOF
deb $MIRROR $SUITE main
deb $MIRROR $SUITE-updates main
deb $SECURITY $SUITE-security main
EOF
  mv "$BASE.partial" "$BASE"
fi
((BASE_ONLY)) && exit 0

# One run at a time. The lock is held by everything the run starts, the
# chrooted command included, so a run whose script was stopped while its
# command goes on still holds it: a new run would otherwise share the run
# folder with it, and the old script's exit would unmount the new run's /proc.
mkdir -p "$FRESH_ROOT"
exec 9>"$FRESH_ROOT/run.lock"
if ! flock -n 9; then
  echo "another run still uses $RUN (a stopped run's command may still be going on)" >&2
  exit 1
fi

# Start from a clean copy of the base; never delete a tree that still has
# something mounted inside it.
unmount_run
if [[ -n $(mounts_below "$RUN") ]]; then
  echo "something is still mounted below $RUN; not removing it" >&2
  exit 1
fi
rm -rf --one-file-system "$RUN"
cp -a "$BASE" "$RUN"
trap unmount_run EXIT
trap 'exit 143' TERM INT HUP

# The run's root is a mount point of its own, as a machine's or a
# container's root is: the mount table seen inside then has an entry for "/"
# (a plain chroot into a folder shows none), which the tests that resolve the
# mount of a path rely on.
mount --bind "$RUN" "$RUN"
mount --make-private "$RUN"
for d in proc sys dev dev/pts dev/shm; do
  mkdir -p "$RUN/$d"
  mount --bind "/$d" "$RUN/$d"
  mount --make-private "$RUN/$d"
done
cp -L /etc/resolv.conf "$RUN/etc/resolv.conf"

git clone --quiet --no-checkout "$REPO" "$RUN/root/src"
git -C "$RUN/root/src" checkout --quiet --detach "$COMMIT"

echo "Running the README's test command on $COMMIT in $RUN (log: $LOG)"
CMD='cd /root/src && scripts/install-deps.sh && scripts/build-and-test.sh'
PREFIX=()
[[ -n ${FRESH_CPUS:-} ]] && PREFIX=(taskset -c "$FRESH_CPUS")
start=$(date +%s)
set +e
"${PREFIX[@]}" chroot "$RUN" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c "$CMD" >"$LOG" 2>&1
status=$?
set -e
elapsed=$(($(date +%s) - start))

grep -E 'tests passed|tests failed' "$LOG" | tail -n 1 || echo "(no CTest summary in the log)"
echo "exit status $status after $((elapsed / 60)) min $((elapsed % 60)) s; log: $LOG"
exit "$status"
