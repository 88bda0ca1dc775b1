#!/usr/bin/env bash
# Builds the desktop program and runs it on this machine against the stand-in
# services (sign-on with automatic redirect, REST service with demo domains,
# key service, update source, report ingest), all on 127.0.0.1. The program's
# data lives under the build folder, apart from a real installation's; the
# services stop when the program (and a restart it made) has ended.
#
# The program names its profile folder after the services' addresses: the
# services ask for the ports of the demo's profile (those of its first run)
# at every start and keep their key-service key, so the program finds its
# profile (language, local database, pending update) again. When one of those
# ports is taken, the run says so and uses another profile folder; a later
# run asks for the profile's ports again.
#
# One console runs per user: while the program runs for this user (another
# demo or not), this script says so and ends without starting anything.
#
#   scripts/run.sh [--offer-update] [program arguments...]
#
# --offer-update makes the update source offer version 9.9.9 with a demo
# installer, signed with a key of this build folder's own (made on first use,
# kept in the build folder, never in the repository), which the program built
# here trusts for the test profile. Environment: CINDREL_RUN_BUILD_DIR
# (default build/run).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${CINDREL_RUN_BUILD_DIR:-build/run}

STANDIN_ARGS=()
if [[ "${1:-}" == "--offer-update" ]]; then
  STANDIN_ARGS+=(--offer-update)
  shift
fi

# The lock file that a running program holds for the user's single-instance
# name, where the program puts it (SingleInstance::serverNameForKey): in the
# user's runtime folder when that is the user's own and closed to others,
# else in a folder of the user's inside the temporary folder.
instance_lock() {
  local runtime=${XDG_RUNTIME_DIR:-} owner_and_mode
  if [[ "$runtime" == /* && -d "$runtime" ]]; then
    owner_and_mode=$(stat -L -c '%u %a' -- "$runtime")
    if [[ "${owner_and_mode% *}" == "$(id -u)" ]] && (((8#${owner_and_mode#* } & 8#022) == 0)); then
      echo "$runtime/cindrel-qt-client-single-instance.lock"
      return
    fi
  fi
  echo "${TMPDIR:-/tmp}/cindrel-client-$(id -u)/cindrel-qt-client-single-instance.lock"
}

# Whether the program runs for this user: its lock is held. The file is only
# opened for reading, never made or changed.
console_runs() {
  local lock status=0
  lock=$(instance_lock)
  [[ -f "$lock" && ! -L "$lock" ]] || return 1
  flock --nonblock --shared --conflict-exit-code 75 9 9<"$lock" 2>/dev/null || status=$?
  ((status == 75))
}

end_if_console_runs() {
  if console_runs; then
    echo "The program already runs for this user (one console per user): use its window, or close it and" \
      "run scripts/run.sh again. Nothing was started." >&2
    exit 1
  fi
}
end_if_console_runs

if [[ "$(id -u)" == 0 ]]; then
  scripts/install-deps.sh
elif command -v sudo >/dev/null; then
  sudo scripts/install-deps.sh
else
  echo "Not root and no sudo: skipping scripts/install-deps.sh (run it as root if the build fails)." >&2
fi

# The demo installer's signing key: a private seed readable by this user only,
# and its public half for the build.
SIGNING_SEED="$ROOT/$BUILD/installer-signing-seed"
mkdir -p "$BUILD"
if [[ ! -s "$SIGNING_SEED" ]]; then
  (umask 077 && python3 -c 'import os; print(os.urandom(32).hex())' >"$SIGNING_SEED")
fi
SIGNING_PUBLIC_KEY=$(python3 - "$SIGNING_SEED" <<'PY'
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
seed = bytes.fromhex(open(sys.argv[1]).read().strip())
print(Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex())
PY
)
STANDIN_ARGS+=(--installer-key-file "$SIGNING_SEED")

# The stand-in services belong to the test support, which needs the test build option.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCDRC_BUILD_TESTS=ON \
  -DCINDREL_UPDATE_TEST_PUBLIC_KEY="$SIGNING_PUBLIC_KEY" >/dev/null
cmake --build "$BUILD" --target cindrel-client cdrc-standin

CLIENT="$ROOT/$BUILD/app/cindrel-client"
STANDIN="$ROOT/$BUILD/testsupport/standin/cdrc-standin"
RUN_HOME="$ROOT/$BUILD/run-home"
mkdir -p "$RUN_HOME/data/Torvane/cindrel-client" "$RUN_HOME/cache" "$RUN_HOME/config"
export XDG_DATA_HOME="$RUN_HOME/data" XDG_CACHE_HOME="$RUN_HOME/cache" XDG_CONFIG_HOME="$RUN_HOME/config"
# The test profile: plain http on loopback and this build folder's installer key are accepted.
SERVER_INI="$XDG_DATA_HOME/Torvane/cindrel-client/server.ini"
[[ -f "$SERVER_INI" ]] || printf '[server]\nprofile=test\n' >"$SERVER_INI"

# The demo user's key at the key service, readable by this user only: the
# program's local database key is wrapped with it.
KEY_SERVICE_KEY="$RUN_HOME/key-service-key"
if [[ ! -s "$KEY_SERVICE_KEY" ]]; then
  (umask 077 && python3 -c 'import os; print(os.urandom(32).hex())' >"$KEY_SERVICE_KEY")
fi
STANDIN_ARGS+=(--key-service-key-file "$KEY_SERVICE_KEY")

# The addresses of this run, and those of the demo's profile (its first
# run's), which the services ask for again.
ADDRESSES="$RUN_HOME/standin.env"
PROFILE_ADDRESSES="$RUN_HOME/standin.profile.env"
if [[ ! -f "$PROFILE_ADDRESSES" && -f "$ADDRESSES" ]]; then
  # A home of an earlier version of this script: its last run's addresses
  # are those its profile was named after.
  mv "$ADDRESSES" "$PROFILE_ADDRESSES"
fi
STANDIN_ARGS+=(--prefer-addresses-of "$PROFILE_ADDRESSES")

# A program may have started while this one was being built.
end_if_console_runs
# Emptied here, before the services start: the services open the file only
# once they run, and until then an earlier run's addresses would be read as
# this run's.
: >"$ADDRESSES"
"$STANDIN" "${STANDIN_ARGS[@]}" >"$ADDRESSES" &
STANDIN_PID=$!
stop_services() {
  if kill -0 "$STANDIN_PID" 2>/dev/null; then
    kill "$STANDIN_PID"
    wait "$STANDIN_PID" 2>/dev/null || true
  fi
}
trap stop_services EXIT

for _ in $(seq 1 300); do
  grep -q '^READY$' "$ADDRESSES" 2>/dev/null && break
  kill -0 "$STANDIN_PID" 2>/dev/null || { echo "The stand-in services did not start." >&2; exit 1; }
  sleep 0.1
done
grep -q '^READY$' "$ADDRESSES" || { echo "The stand-in services did not report their addresses." >&2; exit 1; }

echo "Stand-in services:"
while IFS='=' read -r name value; do
  [[ "$name" =~ ^CINDREL_TEST_[A-Z_]+$ ]] || continue
  export "$name=$value"
  echo "  $name=$value"
done <"$ADDRESSES"
export CINDREL_TEST_SERVICES=1

# The addresses the program names its profile folder after.
profile_addresses() {
  grep -E '^CINDREL_TEST_(API|WS|SSO)_URL=' "$1" | sort
}
if [[ ! -f "$PROFILE_ADDRESSES" ]]; then
  kept=$(mktemp "$RUN_HOME/.standin.profile.env.XXXXXX")
  cat "$ADDRESSES" >"$kept"
  mv -f "$kept" "$PROFILE_ADDRESSES"
elif [[ "$(profile_addresses "$ADDRESSES")" != "$(profile_addresses "$PROFILE_ADDRESSES")" ]]; then
  echo "The profile changed: the ports of the demo's profile are taken, so this run uses another profile" \
    "folder, without that profile's language, local database and pending update. A later run asks for" \
    "them again. The profile's addresses:" >&2
  profile_addresses "$PROFILE_ADDRESSES" | sed 's/^/  /' >&2
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display: the program runs, but nothing can be seen (try scripts/with-xvfb scripts/run.sh, or set DISPLAY)." >&2
fi

# This run's copies of the program (the one started here and the restart it
# makes after a server switch) carry this mark in their environment; copies
# of another demo or of no demo are not waited for.
RUN_MARK="CINDREL_RUN_SH=$$.$(date +%s%N)"
own_program_runs() {
  local environ comm
  for environ in $(grep -lzxF -- "$RUN_MARK" /proc/[0-9]*/environ 2>/dev/null); do
    read -r comm 2>/dev/null <"${environ%environ}comm" || continue
    [[ "$comm" == cindrel-client ]] && return 0
  done
  return 1
}

status=0
env "$RUN_MARK" "$CLIENT" "$@" || status=$?
# A server switch starts the program anew; the services stay while it runs.
while own_program_runs; do
  sleep 1
done
if ((status == 0)) && console_runs; then
  echo "The program started for this user elsewhere while this run started: this run's program handed" \
    "over to it and ended (one console per user)." >&2
fi
exit "$status"
