#!/usr/bin/env bash
# Kills seal, copy or receive jobs of the program at random points, starts
# the program once, and counts what is left: temporaries and ".part" files
# of the killed jobs (expected 0) and files of the user's removed or changed
# (expected 0).
#
#   scripts/probe-killed-file-jobs.sh [build folder, default build/test] [kills, default 20]
#                                     [job kinds, default "seal copy"; also "receive"]
#                                     [file system, default "as-is"; or "no-birth-time"]
#
# With "no-birth-time" the user's folder (where the jobs write) is an ext4
# image made with 128-byte inodes, which keeps no birth times, loop-mounted
# in a mount namespace of the probe's own (root only); the record of files
# in flight stays in the program's home folder.
#
# The jobs run as the program runs them, each in a process of its own
# (core_file_job_child and app_receive_job_child, built with the tests;
# a receive's sender is in its process too), taking turns in the order of
# the kinds given, in a folder full of the user's files named like
# temporaries and ".part" files, their sources among them. The
# program (cindrel-client of the same build) starts with its own home
# folder, the "offscreen" display and no network at all (a network namespace
# of its own: it reaches nothing, loopback included), and is ended once its
# log tells that the start's sweep ran. Needs unshare and root, or a user
# allowed to make namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build/test}
KILLS=${2:-20}
read -r -a kinds <<< "${3:-seal copy}"
FILE_SYSTEM=${4:-as-is}
case $FILE_SYSTEM in
  as-is | no-birth-time) ;;
  *) echo "unknown file system $FILE_SYSTEM (as-is, no-birth-time)" >&2; exit 1 ;;
esac
# The mount is the probe's alone: the rest runs in a mount namespace of its own.
if [[ $FILE_SYSTEM == no-birth-time && -z ${CDRC_PROBE_OWN_MOUNTS:-} ]]; then
  command -v unshare >/dev/null || { echo "missing unshare" >&2; exit 1; }
  CDRC_PROBE_OWN_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi
for kind in "${kinds[@]}"; do
  case $kind in
    seal | copy | receive) ;;
    *) echo "unknown job kind $kind (seal, copy, receive)" >&2; exit 1 ;;
  esac
done
child="$BUILD_DIR/core/core_file_job_child"
receive_child="$BUILD_DIR/app/app_receive_job_child"
client="$BUILD_DIR/app/cindrel-client"
for program in "$child" "$receive_child" "$client"; do
  if [[ ! -x $program ]]; then
    echo "missing $program: build the tests first" >&2
    exit 1
  fi
done
for tool in unshare sha256sum openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

probe=$(mktemp -d /tmp/cdrc-probe-XXXXXX)
trap 'rm -rf "$probe"' EXIT
home="$probe/home"
records="$home/.local/share/Torvane/cindrel-client/files-in-flight"
work="$probe/work"
mkdir -p "$home" "$work" "$(dirname "$records")"
chmod 700 "$home" "$(dirname "$records")"
if [[ $FILE_SYSTEM == no-birth-time ]]; then
  for tool in mkfs.ext4 mount stat; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
  truncate -s 2G "$probe/no-birth-time.ext4"
  mkfs.ext4 -q -F -I 128 -E root_owner="$(id -u):$(id -g)" "$probe/no-birth-time.ext4" 2>/dev/null
  mount -o loop,nosuid,nodev "$probe/no-birth-time.ext4" "$work"
  trap 'umount -l "$work" 2>/dev/null; rm -rf "$probe"' EXIT
  touch "$work/.birth-probe"
  if [[ $(stat -c %W "$work/.birth-probe") != 0 ]]; then
    echo "the file system made with 128-byte inodes keeps birth times after all" >&2
    exit 1
  fi
  rm -f "$work/.birth-probe"
  rmdir "$work/lost+found"
  echo "the user's folder is on ext4 with 128-byte inodes: no birth times"
fi
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config"
export QT_QPA_PLATFORM=offscreen
# Killed processes leak by design; their sanitizer reports are not findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

# The user's files: names that read like temporaries (dates, versions, the
# very pattern with running and ended process ids), and the jobs' sources,
# named so too.
( : ) & ended=$!
wait "$ended"
for name in holiday.tmp.2023.12.01 notes.tmp.2024.01.31 draft.tmp.31337.0.1 backup.tmp.4000000.1.2 \
    release.tmp.1.2.3 "out.sealed.tmp.$ended.140022.0" "out.copy.tmp.$ended.1.7" "out.copy.tmp.$$.1.2"; do
  echo "the user's own $name" > "$work/$name"
done
head -c $((48 << 20)) /dev/urandom > "$work/scan.tmp.2023.12.01"
head -c $((96 << 20)) /dev/urandom > "$work/video.tmp.2024.02.29"
# A receive's source, and the user's own ".part" files under the names a
# receive of it would take first.
head -c $((24 << 20)) /dev/urandom > "$work/clip.mp4"
for name in clip.mp4.part "clip(1).mp4.part" notes.txt.part; do
  echo "the user's own $name" > "$work/$name"
done
# A public key for sealing (X and Y of a fresh secp256k1 key): the sealed
# output is never read back here.
key=$(openssl ecparam -name secp256k1 -genkey -noout | openssl ec -pubout -conv_form uncompressed -outform DER 2>/dev/null |
  tail -c 64 | od -An -tx1 | tr -d ' \n')
[[ ${#key} -eq 128 ]] || { echo "no public key made" >&2; exit 1; }

( cd "$work" && sha256sum -- * ) > "$probe/users.sha256"
users=$(wc -l < "$probe/users.sha256")
# What lies in the work folder besides the user's files and the jobs'
# outputs (a finished receive's is "clip(<n>).mp4").
leftovers() {
  find "$work" -mindepth 1 -maxdepth 1 -printf '%f\n' |
    { grep -vxF -f <(sed 's/^[0-9a-f]*  //' "$probe/users.sha256") || true; } |
    { grep -vx -e out.sealed -e out.copy -e 'clip([0-9]*)\.mp4' || true; } | wc -l
}
# The kind of job number $1, and its program and arguments.
job_kind() { echo "${kinds[$(($1 % ${#kinds[@]}))]}"; }
job_command() {
  case $(job_kind "$1") in
    seal) echo "$child" "$records" seal "$work/scan.tmp.2023.12.01" "$work/out.sealed" "$key" ;;
    copy) echo "$child" "$records" copy "$work/video.tmp.2024.02.29" "$work/out.copy" ;;
    receive) echo "$receive_child" "$records" "$work/clip.mp4" "$work" ;;
  esac
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# How long each kind of job takes here, start to end: the kills fall
# anywhere in that span.
declare -A duration
for ((i = 0; i < ${#kinds[@]}; i++)); do
  kind=$(job_kind "$i")
  read -r -a command <<< "$(job_command "$i")"
  start=$(now_ms)
  if ! "${command[@]}" > "$probe/job.out" 2> "$probe/job.err"; then
    echo "a whole $kind job failed: $(cat "$probe/job.err")" >&2
  fi
  duration[$kind]=$(($(now_ms) - start))
  rm -f "$work/out.sealed" "$work/out.copy" "$work"/clip\([0-9]*\).mp4
  echo "a whole $kind job takes ${duration[$kind]} ms here"
done

echo "== $KILLS jobs killed at random points"
finished=0
for ((i = 0; i < KILLS; i++)); do
  kind=$(job_kind "$i")
  read -r -a command <<< "$(job_command "$i")"
  "${command[@]}" > "$probe/job.out" 2> "$probe/job.err" &
  job=$!
  # Anywhere from its start to its end.
  delay=$(( (RANDOM * 32768 + RANDOM) % ${duration[$kind]} ))
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  kill -KILL "$job" 2>/dev/null || true
  wait "$job" 2>/dev/null || true
  if grep -q '^done' "$probe/job.out"; then
    finished=$((finished + 1))
  fi
  echo "   job $((i + 1)) ($kind): killed after ${delay} ms, $(grep -q '^done' "$probe/job.out" && echo after its end || echo while running), leftovers now: $(leftovers)"
done
left_before=$(leftovers)

echo "== the program starts once"
unshare -n "$client" > "$probe/client.out" 2>&1 &
client_pid=$!
log=""
for ((waited = 0; waited < 600; waited++)); do
  log=$(find "$home" -name cindrel-client.log 2>/dev/null | head -n 1)
  if [[ -n $log ]] && grep -q '\[Startup\] files left by ended runs' "$log"; then
    break
  fi
  sleep 1
done
kill -TERM "$client_pid" 2>/dev/null || true
sleep 2
kill -KILL "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
if [[ -z $log ]] || ! grep -q '\[Startup\] files left by ended runs' "$log"; then
  echo "the program's start did not reach its sweep; its output:" >&2
  tail -n 20 "$probe/client.out" >&2
  exit 1
fi
grep -o '\[Startup\] files left by ended runs.*' "$log"

left=$(leftovers)
changed=$( (cd "$work" && sha256sum --quiet -c "$probe/users.sha256" 2>/dev/null) | grep -c . || true)
echo "== result"
echo "jobs killed: $KILLS (of them finished before the kill: $finished)"
echo "temporaries and .part files left by the killed jobs: $left_before before the start, $left after"
echo "files of the user's: $users, removed or changed: $changed"
if ((left != 0 || changed != 0)); then
  exit 1
fi
