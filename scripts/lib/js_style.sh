# shellcheck shell=bash
# The JavaScript format and lint tools (prettier, eslint with its recommended rules and the
# browser and Node globals), pinned by scripts/js-style/package-lock.json.
#
# Source this file, then:
#   js_style_install   install them into the cache (once; again when the lock file changes)
#   js_style_bin TOOL  print the path of TOOL (prettier, eslint)
#
# The packages live outside the source tree, in ${SC_CACHE:-$HOME/.cache/sched-center}/js-style.

_JS_STYLE_SRC_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../js-style" && pwd)"
# shellcheck source=scripts/lib/node_packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/node_packages.sh"

js_style_install() {
  node_packages_install js-style "$_JS_STYLE_SRC_DIR" eslint --ignore-scripts
}

js_style_bin() {
  echo "$(node_packages_dir js-style)/node_modules/.bin/$1"
}
