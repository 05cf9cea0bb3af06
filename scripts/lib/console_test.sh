# shellcheck shell=bash
# The browser test's Node packages (playwright-core, which drives Debian's chromium and never
# downloads a browser of its own, and axe-core), pinned by scripts/console-test/package-lock.json.
#
# Source this file, then:
#   console_test_install   install them into the cache (once; again when the lock file changes)
#   console_test_modules   print the node_modules folder to put on NODE_PATH
#
# The packages live outside the source tree, in ${SC_CACHE:-$HOME/.cache/sched-center}/console-test.

_CONSOLE_TEST_SRC_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../console-test" && pwd)"

console_test_dir() {
  echo "${SC_CACHE:-$HOME/.cache/sched-center}/console-test"
}

console_test_modules() {
  echo "$(console_test_dir)/node_modules"
}

console_test_install() {
  local dir stamp want
  dir="$(console_test_dir)"
  stamp="$dir/.installed"
  want="$(cat "$_CONSOLE_TEST_SRC_DIR/package.json" "$_CONSOLE_TEST_SRC_DIR/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -d "$dir/node_modules/playwright-core" ]]; then
    return 0
  fi
  command -v npm >/dev/null || { echo "console_test_install: npm not found" >&2; return 1; }
  mkdir -p "$dir" || return 1
  rm -f "$stamp"
  cp "$_CONSOLE_TEST_SRC_DIR/package.json" "$_CONSOLE_TEST_SRC_DIR/package-lock.json" "$dir/" || return 1
  # No install scripts, and no browser download whatever a package might ask for.
  if ! (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error); then
    echo "console_test_install: npm ci failed in $dir" >&2
    return 1
  fi
  echo "$want" >"$stamp"
}
