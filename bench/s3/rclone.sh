#!/usr/bin/env bash
# Builds the rclone that s3_bench compares the job with, once, into a cache outside the tree, and
# prints the path of its binary. Modules come from the Go module proxy (checked against the
# checksum database as usual); nothing else is fetched.
#
#   bench/s3/rclone.sh            -> ~/.cache/sched-center/rclone-v1.76.1/rclone
#
# RCLONE_VERSION picks another release; SC_CACHE another cache.
set -euo pipefail

version="${RCLONE_VERSION:-v1.76.1}"
dir="${SC_CACHE:-$HOME/.cache/sched-center}/rclone-$version"
bin="$dir/rclone"
if [[ -x "$bin" ]]; then
  echo "$bin"
  exit 0
fi
command -v go >/dev/null || PATH="$PATH:/usr/local/go/bin"
mkdir -p "$dir"
# A module of its own, outside any other, so that -mod=mod resolves rclone's own go.mod; at most
# four compile jobs, the machines are shared.
(
  cd "$dir"
  GOBIN="$dir" GOFLAGS="-mod=mod -p=4" GOTOOLCHAIN=local CGO_ENABLED=0 \
    go install -trimpath "github.com/rclone/rclone@$version" >&2
)
echo "$bin"
