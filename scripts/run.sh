#!/usr/bin/env bash
# Builds the desktop program and runs it on this machine against the stand-in
# services (sign-on with automatic redirect, REST service with demo domains,
# key service, update source, report ingest), all on 127.0.0.1. The program's
# data lives under the build folder, apart from a real installation's; the
# services stop when the program (and a restart it made) has ended. The
# services take the ports of the previous run again when they are free, and
# keep their key-service key, so the program finds its profile (language,
# local database, pending update) again; a second demo running at the same
# time gets other ports.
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

# The addresses of the previous run are asked for again.
ADDRESSES="$RUN_HOME/standin.env"
PREVIOUS_ADDRESSES="$RUN_HOME/standin.previous.env"
if [[ -f "$ADDRESSES" ]]; then
  mv -f "$ADDRESSES" "$PREVIOUS_ADDRESSES"
fi
STANDIN_ARGS+=(--prefer-addresses-of "$PREVIOUS_ADDRESSES")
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

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display: the program runs, but nothing can be seen (try xvfb-run, or set DISPLAY)." >&2
fi

status=0
"$CLIENT" "$@" || status=$?
# A server switch starts the program anew; the services stay while it runs.
while pgrep -f -- "^$CLIENT( |$)" >/dev/null; do
  sleep 1
done
exit "$status"
