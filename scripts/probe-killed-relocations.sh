#!/usr/bin/env bash
# Kills relocations of a user's database at random points while another
# process commits into the user's database in a loop, does what the
# program's start does once, and counts what is left (files of the killed
# relocations, expected 0), what was lost (commits acknowledged to the
# writer that the database the user's row names does not hold, expected 0)
# and the user's own files beside the databases that were removed or
# changed (expected 0).
#
#   scripts/probe-killed-relocations.sh [build folder, default build/test] [kills, default 20]
#                                       [file system: "as-is" (default) or "no-birth-time"]
#
# With "no-birth-time" the databases live on a file system that keeps no birth
# times of its files (an ext4 image made with 128-byte inodes, as older
# installers made them), loop-mounted in a mount namespace of the probe's
# own; that takes root (unshare, mount, mkfs.ext4). Otherwise they live in
# a temporary folder, on whatever file system holds /tmp.
#
# Every step runs in a process of its own, as the core runs it
# (core_database_work_helper, built with the tests): the writer follows the
# user's row after each refusal, each relocation goes to the one of two
# folders the row does not name, and the start opens the application's
# assets and then the user's database.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build/test}
KILLS=${2:-20}
FS=${3:-as-is}
case $FS in
  as-is | no-birth-time) ;;
  *) echo "unknown file system $FS (as-is, no-birth-time)" >&2; exit 1 ;;
esac
helper="$BUILD_DIR/core/core_database_work_helper"
if [[ ! -x $helper ]]; then
  echo "missing $helper: build the tests first" >&2
  exit 1
fi
if [[ $FS == no-birth-time && -z ${CDRC_PROBE_OWN_MOUNTS:-} ]]; then
  for tool in unshare mount umount mkfs.ext4; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null ||
      { echo "missing $tool" >&2; exit 1; }
  done
  # The image's mount is the probe's alone, and goes with it.
  exec env CDRC_PROBE_OWN_MOUNTS=1 PATH="$PATH:/usr/sbin:/sbin" unshare --mount --propagation private \
    "$self" "$BUILD_DIR" "$KILLS" "$FS"
fi

probe=$(mktemp -d /tmp/cdrc-relocation-probe-XXXXXX)
writer_pid=""
mounted=""
cleanup() {
  [[ -n $writer_pid ]] && kill -KILL "$writer_pid" 2>/dev/null || true
  [[ -n $mounted ]] && umount "$mounted" 2>/dev/null || true
  rm -rf "$probe"
}
trap cleanup EXIT
data="$probe/data"
mkdir -p "$data"
if [[ $FS == no-birth-time ]]; then
  truncate -s 512M "$probe/no-birth-time.ext4"
  mkfs.ext4 -q -F -I 128 -E "root_owner=$(id -u):$(id -g)" "$probe/no-birth-time.ext4"
  mount -o loop,nosuid,nodev "$probe/no-birth-time.ext4" "$data"
  mounted=$data
  touch "$data/probe"
  # %W: the birth time, 0 where the file system keeps none.
  if [[ $(stat --format=%W "$data/probe") != 0 ]]; then
    echo "the file system made with 128-byte inodes keeps birth times after all" >&2
    exit 1
  fi
  rm "$data/probe"
fi
mkdir -p "$data/user" "$data/a" "$data/b"
chmod -R 700 "$data"
# The user's own files beside the databases, named like them; none is to be
# removed or changed.
for folder in user a b; do
  for name in domain.db.bak domain.db-journal.txt notes.db "domain.db (copy)"; do
    echo "the user's own $folder/$name" > "$data/$folder/$name"
  done
done
( cd "$data" && find . -type f -printf '%P\0' | xargs -0 sha256sum ) > "$probe/users.sha256"
echo "databases on $(findmnt --noheadings --output FSTYPE --target "$data") ($FS), in $data"
meta="$probe/meta.db"
server=https://probe.invalid
user=probe-user
export CDRC_HELPER_DB_KEY="probe key $RANDOM$RANDOM"
export QT_QPA_PLATFORM=offscreen
# Killed processes leak by design; their sanitizer reports are not findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

"$helper" prepare "$meta" "$server" "$user" "$data/user/domain.db" > /dev/null
row() { "$helper" row "$meta" "$server" "$user"; }
other() {
  case "$1" in
    "$data/a/domain.db") echo "$data/b/domain.db" ;;
    *) echo "$data/a/domain.db" ;;
  esac
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Files in the data folders besides the database the row names, its
# companions and the user's own files.
leftovers() {
  local named
  named=$(row)
  find "$data" -mindepth 2 \( -type f -o -type l -o -type p \) |
    { grep -vxF -e "$named" -e "$named-wal" -e "$named-shm" -e "$named-journal" \
      -f <(cut -d' ' -f3- "$probe/users.sha256" | sed "s|^|$data/|") || true; } | wc -l
}

# The writer, beside everything that follows; its input stays open until the end.
mkfifo "$probe/writer.in"
"$helper" follow "$meta" "$server" "$user" probe < "$probe/writer.in" > "$probe/writer.out" 2> "$probe/writer.err" &
writer_pid=$!
exec 3> "$probe/writer.in"
for ((waited = 0; waited < 600; waited++)); do
  grep -q '^committed ' "$probe/writer.out" && break
  sleep 0.1
done
grep -q '^committed ' "$probe/writer.out" || { echo "the writer commits nothing: $(cat "$probe/writer.err")" >&2; exit 1; }

# A relocation to the folder the row does not name, in the background. Its
# output file is emptied first: a relocation killed before it opened the
# file would leave the last one's outcome there.
relocate_in_background() {
  : > "$probe/relocation.out"
  "$helper" relocate "$meta" "$server" "$user" "$(other "$(row)")" < <(echo g) \
    > "$probe/relocation.out" 2> "$probe/relocation.err" &
}

# How long a whole relocation takes here: the kills fall anywhere in it.
start=$(now_ms)
relocate_in_background
wait $!
duration=$(($(now_ms) - start))
grep -q '^changed' "$probe/relocation.out" ||
  { echo "a whole relocation failed: $(cat "$probe/relocation.out" "$probe/relocation.err")" >&2; exit 1; }
echo "a whole relocation takes $duration ms here; the row names $(row)"

echo "== $KILLS relocations killed at random points"
finished=0
for ((i = 1; i <= KILLS; i++)); do
  relocate_in_background
  job=$!
  delay=$(( (RANDOM * 32768 + RANDOM) % duration ))
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  kill -KILL "$job" 2>/dev/null || true
  wait "$job" 2>/dev/null || true
  outcome="while running"
  if grep -q '^changed' "$probe/relocation.out"; then
    finished=$((finished + 1))
    outcome="after its end"
  elif grep -q '^failed' "$probe/relocation.out"; then
    outcome="after it $(grep '^failed' "$probe/relocation.out")"
  fi
  named=$(row)
  echo "   relocation $i: killed after $delay ms, $outcome; the row names ${named#"$data"/}; files left now: $(leftovers)"
done
left_before=$(leftovers)

echo "== the start, once"
"$helper" start "$meta" "$server" "$user" | tee "$probe/start.out"
grep -q '^started ' "$probe/start.out" || { echo "the start failed" >&2; exit 1; }
# The writer goes on a little after the start, then ends.
count=$(grep -c . "$probe/writer.out")
for ((waited = 0; waited < 600; waited++)); do
  (($(grep -c . "$probe/writer.out") >= count + 20)) && break
  sleep 0.1
done
exec 3>&-
wait "$writer_pid" || true
writer_pid=""

named=$(row)
left=$(leftovers)
"$helper" generations "$named" probe | sort -n > "$probe/held"
grep '^committed ' "$probe/writer.out" | cut -d' ' -f2 | sort -n > "$probe/acknowledged"
lost=$(comm -23 "$probe/acknowledged" "$probe/held" | wc -l)
refused=$(grep -c '^refused ' "$probe/writer.out" || true)
after_start=$(tail -n 20 "$probe/writer.out" | grep -c '^committed ' || true)
echo "== result"
echo "relocations killed: $KILLS (of them finished before the kill: $finished)"
echo "files left by the killed relocations: $left_before before the start, $left after"
echo "commits acknowledged to the writer: $(wc -l < "$probe/acknowledged"), refused: $refused, acknowledged among its last 20 tries: $after_start"
echo "acknowledged commits missing from the database the row names: $lost"
changed=$( (cd "$data" && sha256sum --quiet --check "$probe/users.sha256" 2>/dev/null || true) | grep -c . || true)
echo "the user's own files removed or changed: $changed of $(wc -l < "$probe/users.sha256")"
if ((left != 0 || lost != 0 || changed != 0 || after_start == 0)); then
  find "$data" -mindepth 2 | sort >&2
  exit 1
fi
