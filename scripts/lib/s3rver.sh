# shellcheck shell=bash
# S3-compatible test peers (@20minutes/s3rver on Node), for the services script and local runs.
#
# Source this file, then:
#   s3rver_install                          install the pinned package into the cache (once)
#   s3rver_start NAME PORT DATADIR PIDDIR   start an instance on 127.0.0.1:PORT in the background
#   s3rver_stop NAME PIDDIR                 stop it by its PID
#
# Every instance accepts the access key pair S3RVER/S3RVER (the server's built-in account);
# S3RVER_EXTRA_ACCESS_KEY and S3RVER_EXTRA_SECRET_KEY, when both set at start, add one more pair.
# Buckets: an instance starts with the buckets named in S3RVER_BUCKETS (comma-separated, may be
# empty); tests create the buckets they use themselves through the S3 API, under names of their
# own, so that runs never depend on each other's leftovers.
#
# The package lives outside the source tree, in ${SC_CACHE:-$HOME/.cache/sched-center}/s3rver,
# and is reinstalled only when scripts/s3rver/package.json or its lock file change.

_S3RVER_SRC_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../s3rver" && pwd)"
# shellcheck source=scripts/lib/node_packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/node_packages.sh"

s3rver_cache_dir() {
  node_packages_dir s3rver
}

s3rver_install() {
  # The package declares Node >= 24 but runs on the Node 20 of our machines.
  node_packages_install s3rver "$_S3RVER_SRC_DIR" @20minutes/s3rver --omit=dev --engine-strict=false
}

# _s3rver_alive PIDFILE: true when the file names a live process.
_s3rver_alive() {
  local pid
  [[ -f "$1" ]] || return 1
  pid="$(cat "$1")"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null
}

# _s3rver_answers PORT: true when something speaks HTTP on 127.0.0.1:PORT.
_s3rver_answers() {
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" 2>/dev/null
}

s3rver_start() {
  local name="$1" port="$2" datadir="$3" piddir="$4"
  if [[ -z "$name" || -z "$port" || -z "$datadir" || -z "$piddir" ]]; then
    echo "usage: s3rver_start NAME PORT DATADIR PIDDIR" >&2
    return 2
  fi
  local pidfile="$piddir/$name.pid" log="$datadir/$name.log" dir
  dir="$(s3rver_cache_dir)"
  if _s3rver_alive "$pidfile"; then
    echo "s3rver $name already running (pid $(cat "$pidfile"))"
    return 0
  fi
  [[ -d "$dir/node_modules/@20minutes/s3rver" ]] || s3rver_install || return 1
  mkdir -p "$datadir/$name" "$piddir" || return 1
  if _s3rver_answers "$port"; then
    echo "s3rver_start $name: port $port is already in use" >&2
    return 1
  fi

  # Listings of over 1,000 objects fail without the legacy OpenSSL provider. AWS_CA_BUNDLE is kept
  # away from the server, which has no use for it.
  # The extra key pair goes through the environment, not the command line that `ps` shows.
  local extra=(-u S3RVER_ACCESS_KEY -u S3RVER_SECRET_KEY)
  if [[ -n "${S3RVER_EXTRA_ACCESS_KEY:-}" && -n "${S3RVER_EXTRA_SECRET_KEY:-}" ]]; then
    extra=(S3RVER_ACCESS_KEY="$S3RVER_EXTRA_ACCESS_KEY" S3RVER_SECRET_KEY="$S3RVER_EXTRA_SECRET_KEY")
  fi
  env -u AWS_CA_BUNDLE "${extra[@]}" NODE_PATH="$dir/node_modules" \
    S3RVER_BUCKETS="${S3RVER_BUCKETS:-}" \
    nohup node --openssl-legacy-provider "$_S3RVER_SRC_DIR/launcher.js" \
    --directory "$datadir/$name" --address 127.0.0.1 --port "$port" \
    >"$log" 2>&1 </dev/null &
  echo $! >"$pidfile"

  local i
  for ((i = 0; i < 200; i++)); do
    if ! _s3rver_alive "$pidfile"; then
      echo "s3rver_start $name: the server exited; last lines of $log:" >&2
      tail -n 20 "$log" >&2
      rm -f "$pidfile"
      return 1
    fi
    if _s3rver_answers "$port"; then
      echo "s3rver $name on 127.0.0.1:$port (pid $(cat "$pidfile"), log $log)"
      return 0
    fi
    sleep 0.1
  done
  echo "s3rver_start $name: no answer on port $port after 20 s; last lines of $log:" >&2
  tail -n 20 "$log" >&2
  s3rver_stop "$name" "$piddir"
  return 1
}

s3rver_stop() {
  local name="$1" piddir="$2"
  if [[ -z "$name" || -z "$piddir" ]]; then
    echo "usage: s3rver_stop NAME PIDDIR" >&2
    return 2
  fi
  local pidfile="$piddir/$name.pid" pid i
  [[ -f "$pidfile" ]] || return 0
  pid="$(cat "$pidfile")"
  if _s3rver_alive "$pidfile"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}
