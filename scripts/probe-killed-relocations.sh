#!/usr/bin/env bash
# Kills relocations of a user's database at random points while another
# process commits into the user's database in a loop, does what the
# program's start does once, and counts what is left (files of the killed
# relocations, expected 0) and what was lost (commits acknowledged to the
# writer that the database the user's row names does not hold, expected 0).
#
#   scripts/probe-killed-relocations.sh [build folder, default build/test] [kills, default 20]
#
# Every step runs in a process of its own, as the core runs it
# (core_database_work_helper, built with the tests): the writer follows the
# user's row after each refusal, each relocation goes to the one of two
# folders the row does not name, and the start opens the application's
# assets and then the user's database.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build/test}
KILLS=${2:-20}
helper="$BUILD_DIR/core/core_database_work_helper"
if [[ ! -x $helper ]]; then
  echo "missing $helper: build the tests first" >&2
  exit 1
fi

probe=$(mktemp -d /tmp/cdrc-relocation-probe-XXXXXX)
writer_pid=""
cleanup() {
  [[ -n $writer_pid ]] && kill -KILL "$writer_pid" 2>/dev/null || true
  rm -rf "$probe"
}
trap cleanup EXIT
data="$probe/data"
mkdir -p "$data/user" "$data/a" "$data/b"
chmod -R 700 "$data"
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
# Files in the data folders besides the database the row names and its
# companions.
leftovers() {
  local named
  named=$(row)
  find "$data" -mindepth 2 \( -type f -o -type l -o -type p \) |
    { grep -vxF -e "$named" -e "$named-wal" -e "$named-shm" -e "$named-journal" || true; } | wc -l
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

# A relocation to the folder the row does not name, in the background.
relocate_in_background() {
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
if ((left != 0 || lost != 0 || after_start == 0)); then
  find "$data" -mindepth 2 | sort >&2
  exit 1
fi
