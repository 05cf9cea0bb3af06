# Shared helpers for the project's scripts. Source it; do not run it.
SC_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
SC_CACHE=${SC_CACHE:-$HOME/.cache/sched-center}
FERRETDB_VERSION=v1.24.2
# Patches applied to FerretDB's source before it is built; the cached binary's name carries their
# digest, so that a changed patch set is never served by an old build.
FERRETDB_PATCHES=("$SC_ROOT"/scripts/ferretdb/*.patch)
FERRETDB_BIN=$SC_CACHE/ferretdb-$FERRETDB_VERSION-$(cat "${FERRETDB_PATCHES[@]}" | sha256sum | cut -c1-12)
# The release as published, without our patches: the reference of the patches' differential test.
FERRETDB_RELEASED_BIN=$SC_CACHE/ferretdb-$FERRETDB_VERSION-released

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Waits until something listens on 127.0.0.1:$1, for at most $2 seconds.
wait_port() {
  local port=$1 limit=${2:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Stops the process whose pid is in file $1 (TERM, then KILL after 10 s) and removes the file.
stop_pidfile() {
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}
