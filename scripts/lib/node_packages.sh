# shellcheck shell=bash
# Node packages pinned by a package.json and package-lock.json under scripts/, installed outside
# the source tree into ${SC_CACHE:-$HOME/.cache/sched-center}/NAME.
#
# Source this file, then:
#   node_packages_install NAME SRC_DIR PROBE [NPM_CI_FLAG ...]
#       installs SRC_DIR's pinned packages into the cache folder NAME with `npm ci` (and the
#       flags given), unless they are there already: the lock files are unchanged since the last
#       install and node_modules/PROBE exists
#   node_packages_dir NAME   print the cache folder NAME

node_packages_dir() {
  echo "${SC_CACHE:-$HOME/.cache/sched-center}/$1"
}

node_packages_install() {
  local name="$1" src="$2" probe="$3" dir stamp want
  shift 3
  dir="$(node_packages_dir "$name")"
  stamp="$dir/.installed"
  want="$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -d "$dir/node_modules/$probe" ]]; then
    return 0
  fi
  command -v npm >/dev/null || { echo "install of $name: npm not found" >&2; return 1; }
  mkdir -p "$dir" || return 1
  rm -f "$stamp"
  cp "$src/package.json" "$src/package-lock.json" "$dir/" || return 1
  if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@"); then
    echo "install of $name: npm ci failed in $dir" >&2
    return 1
  fi
  echo "$want" >"$stamp"
}
