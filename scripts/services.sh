#!/usr/bin/env bash
# Starts or stops the local services on loopback, each on a port of its own, with data under
# STATE_DIR; processes are tracked by pid files there.
#   scripts/services.sh start STATE_DIR BASE_PORT   # FerretDB BASE, Redis BASE+1,
#                                                   # Redis with ACL user BASE+2,
#                                                   # S3 source BASE+3, S3 destination BASE+4
#   scripts/services.sh stop STATE_DIR
# `start` writes STATE_DIR/services.env, a file of `export` lines that points the programs and
# the tests at these services.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
[ -f "$SC_ROOT/scripts/lib/s3rver.sh" ] && source "$SC_ROOT/scripts/lib/s3rver.sh"

MONGO_USER=scheduler
REDIS_ACL_USER=jobs
S3_ACCESS_USER=sc-jobs

start_ferretdb() {
  local dir=$1 port=$2 password=$3
  mkdir -p "$dir/ferretdb/data"
  [ -x "$FERRETDB_BIN" ] || die "FerretDB is not installed; run scripts/install.sh"
  DO_NOT_TRACK=1 FERRETDB_SETUP_PASSWORD="$password" nohup "$FERRETDB_BIN" \
    --handler=sqlite --sqlite-url="file:$dir/ferretdb/data/" --state-dir="$dir/ferretdb" \
    --listen-addr="127.0.0.1:$port" --debug-addr=- --telemetry=disable --log-level=warn \
    --test-enable-new-auth=true --setup-database=admin --setup-username="$MONGO_USER" \
    >"$dir/ferretdb.log" 2>&1 &
  echo $! >"$dir/ferretdb.pid"
  wait_port "$port" 30 || { tail -n 20 "$dir/ferretdb.log" >&2; die "FerretDB did not start on port $port"; }
}

start_redis() {
  local dir=$1 name=$2 port=$3
  shift 3
  mkdir -p "$dir/$name"
  nohup redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
    --dir "$dir/$name" "$@" >"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
  wait_port "$port" 20 || { tail -n 20 "$dir/$name.log" >&2; die "redis $name did not start on port $port"; }
}

cmd_start() {
  local dir=$1 base=$2
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  cmd_stop "$dir"
  local mongo_pw redis_pw s3_secret=""
  if [ -f "$dir/secrets" ]; then
    source "$dir/secrets"
  else
    mongo_pw=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
    redis_pw=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf 'mongo_pw=%s\nredis_pw=%s\n' "$mongo_pw" "$redis_pw" >"$dir/secrets"
    chmod 600 "$dir/secrets"
  fi
  # The S3 peers' key pair of our own, so that a leaked secret is told apart from the access key.
  if [ -z "${s3_secret:-}" ]; then
    s3_secret=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
    printf 's3_secret=%s\n' "$s3_secret" >>"$dir/secrets"
  fi
  say "starting FerretDB on 127.0.0.1:$base"
  start_ferretdb "$dir" "$base" "$mongo_pw"
  say "starting Redis on 127.0.0.1:$((base + 1)) and, with an ACL user, on $((base + 2))"
  start_redis "$dir" redis "$((base + 1))"
  start_redis "$dir" redis-auth "$((base + 2))" --requirepass "$redis_pw" \
    --user default on ">$redis_pw" '~*' '&*' '+@all' \
    --user "$REDIS_ACL_USER" on ">$redis_pw" '~*' '&*' '+@all'
  local s3_lines=""
  if declare -F s3rver_start >/dev/null; then
    say "starting S3 source on $((base + 3)) and destination on $((base + 4))"
    S3RVER_EXTRA_ACCESS_KEY=$S3_ACCESS_USER S3RVER_EXTRA_SECRET_KEY=$s3_secret \
      s3rver_start s3src "$((base + 3))" "$dir/s3src" "$dir"
    S3RVER_EXTRA_ACCESS_KEY=$S3_ACCESS_USER S3RVER_EXTRA_SECRET_KEY=$s3_secret \
      s3rver_start s3dst "$((base + 4))" "$dir/s3dst" "$dir"
    s3_lines="export S3_SRC_ENDPOINT=http://127.0.0.1:$((base + 3))
export S3_DST_ENDPOINT=http://127.0.0.1:$((base + 4))
export S3_ACCESS_KEY=$S3_ACCESS_USER
export S3_SECRET_KEY=$s3_secret"
  fi
  cat >"$dir/services.env" <<ENV
export MONGO_HOST=127.0.0.1
export MONGO_PORT=$base
export MONGO_USERNAME=$MONGO_USER
export MONGO_PASSWORD=$mongo_pw
export MONGO_AUTHSOURCE=admin
export REDIS_ADDR=127.0.0.1:$((base + 1))
export SC_TEST_REDIS_AUTH_ADDR=127.0.0.1:$((base + 2))
export SC_TEST_REDIS_AUTH_USER=$REDIS_ACL_USER
export SC_TEST_REDIS_AUTH_PASSWORD=$redis_pw
export SC_FERRETDB_BIN=$FERRETDB_BIN
$s3_lines
ENV
  say "services up; settings in $dir/services.env"
}

cmd_stop() {
  local dir=$1 f
  [ -d "$dir" ] || return 0
  for f in "$dir"/*.pid; do
    [ -e "$f" ] && stop_pidfile "$f"
  done
  return 0
}

case ${1:-} in
  start) [ $# -eq 3 ] || die "usage: $0 start STATE_DIR BASE_PORT"; cmd_start "$2" "$3" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop STATE_DIR"; cmd_stop "$2" ;;
  *) die "usage: $0 start STATE_DIR BASE_PORT | stop STATE_DIR" ;;
esac
