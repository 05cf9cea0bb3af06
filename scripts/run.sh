#!/usr/bin/env bash
# Installs what is missing, builds, starts local FerretDB and Redis (and the S3-compatible
# servers) with their data under .run/, seeds the sample job with demofill, and runs the worker
# and the API in the foreground until Ctrl-C, which stops everything this script started.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$SC_ROOT"

"$SC_ROOT/scripts/install.sh"

say "building"
cmake -S "$SC_ROOT" -B "$SC_ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$SC_ROOT/build/release" -j "$(nproc)" --target api worker demofill

state="$SC_ROOT/.run/services"
pids=()
stop_all() {
  trap - INT TERM EXIT
  say "stopping"
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$SC_ROOT/scripts/services.sh" stop "$state" || true
}
trap stop_all INT TERM EXIT

"$SC_ROOT/scripts/services.sh" start "$state" "${SC_RUN_BASE_PORT:-27017}"
# shellcheck disable=SC1091
source "$state/services.env"

# A local run is for trying things: the console is on, a job created or changed through it reaches
# the running worker within seconds, and both programs expose their metrics. Values already set
# in the environment win.
export CONSOLE_ENABLED=${CONSOLE_ENABLED:-true}
export WORKER_RELOAD_INTERVAL=${WORKER_RELOAD_INTERVAL:-5s}
export METRICS_ENABLED=${METRICS_ENABLED:-true}
# A local run answers this machine only.
export API_LISTEN_ADDRESS=${API_LISTEN_ADDRESS:-127.0.0.1}

bin="$SC_ROOT/build/release"
"$bin/cmd/tools/demofill/demofill"
"$bin/cmd/worker/worker" &
pids+=($!)
"$bin/cmd/api/api" &
pids+=($!)
say "worker health on :${WORKER_HTTP_PORT:-10091}, admin API on ${API_LISTEN_ADDRESS}:${HTTP_PORT:-10090}; Ctrl-C stops everything"
if [ "$CONSOLE_ENABLED" = true ]; then
  say "web console: http://127.0.0.1:${HTTP_PORT:-10090}/console/ (sign in as admin)"
fi
wait -n "${pids[@]}" || true
