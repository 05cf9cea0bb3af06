#!/usr/bin/env bash
# Installs what building, running and testing need: Debian packages, the FerretDB binary (built
# once from the Go module proxy and cached outside the tree) and the S3-compatible test server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

DEB_PACKAGES=(
  build-essential patch cmake ninja-build pkg-config git ccache clang-format clang-tidy
  libmongoc-dev libbson-dev libhiredis-dev libabsl-dev
  libasio-dev libhttp-parser-dev
  libcurl4-openssl-dev libssl-dev libargon2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server tzdata curl ca-certificates golang-go nodejs npm
  python3 python3-pymongo python3-prometheus-client python3-aiosmtpd
  chromium python3-jsonschema python3-yaml fonts-dejavu-core faketime wrk
)

install_debs() {
  local missing=() p
  for p in "${DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Tools that may come from elsewhere on a machine (a newer Go, Node) need no Debian copy.
  local filtered=() m
  for m in "${missing[@]}"; do
    case $m in
      golang-go) command -v go >/dev/null || filtered+=("$m") ;;
      nodejs) command -v node >/dev/null || filtered+=("$m") ;;
      npm) command -v npm >/dev/null || filtered+=("$m") ;;
      *) filtered+=("$m") ;;
    esac
  done
  [ ${#filtered[@]} -eq 0 ] && return 0
  say "installing Debian packages: ${filtered[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${filtered[@]}"
}

# Builds FerretDB into $1, with our patches unless $2 is "released".
build_ferretdb() {
  local out=$1 variant=${2:-patched}
  [ -x "$out" ] && return 0
  say "building FerretDB $FERRETDB_VERSION, $variant (once; cached in $SC_CACHE)"
  local work
  work=$(mktemp -d)
  (
    cd "$work"
    export GOFLAGS=-mod=mod
    go mod init local/ferretdb >/dev/null 2>&1
    go get "github.com/FerretDB/FerretDB/cmd/ferretdb@$FERRETDB_VERSION"
    # The module archive lacks the generated build/version/version.txt that the binary embeds
    # and insists on; build from a copy of the module that has it.
    src=$(go list -m -f '{{.Dir}}' github.com/FerretDB/FerretDB)
    cp -r "$src" "$work/ferretdb-src"
    chmod -R u+w "$work/ferretdb-src"
    echo "$FERRETDB_VERSION" >"$work/ferretdb-src/build/version/version.txt"
    # Our fixes to the stand-in, each explained at the top of its file.
    if [ "$variant" != released ]; then
      local patch
      for patch in "${FERRETDB_PATCHES[@]}"; do
        patch -d "$work/ferretdb-src" -p1 --forward --batch <"$patch" >/dev/null
      done
    fi
    go mod edit -replace "github.com/FerretDB/FerretDB=./ferretdb-src"
    go mod tidy >/dev/null 2>&1 || true
    CGO_ENABLED=0 go build -o "$work/ferretdb" github.com/FerretDB/FerretDB/cmd/ferretdb
  )
  mkdir -p "$SC_CACHE"
  mv "$work/ferretdb" "$out"
  chmod -R u+w "$work" && rm -rf "$work"
}

install_ferretdb() {
  build_ferretdb "$FERRETDB_BIN"
  # Only the test command compares the patched build with the release.
  [ "${SC_INSTALL_RELEASED_FERRETDB:-0}" = 1 ] && build_ferretdb "$FERRETDB_RELEASED_BIN" released
  return 0
}

install_debs
install_ferretdb
if [ -f "$SC_ROOT/scripts/lib/s3rver.sh" ]; then
  source "$SC_ROOT/scripts/lib/s3rver.sh"
  s3rver_install
fi
if [ -f "$SC_ROOT/scripts/lib/console_test.sh" ]; then
  source "$SC_ROOT/scripts/lib/console_test.sh"
  console_test_install
fi
if [ -f "$SC_ROOT/scripts/lib/js_style.sh" ]; then
  source "$SC_ROOT/scripts/lib/js_style.sh"
  js_style_install
fi
say "dependencies ready"
