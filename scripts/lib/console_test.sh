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
# shellcheck source=scripts/lib/node_packages.sh
source "$(dirname "${BASH_SOURCE[0]}")/node_packages.sh"

console_test_dir() {
  node_packages_dir console-test
}

console_test_modules() {
  echo "$(console_test_dir)/node_modules"
}

console_test_install() {
  # No install scripts, and no browser download whatever a package might ask for.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 node_packages_install console-test "$_CONSOLE_TEST_SRC_DIR" \
    playwright-core --ignore-scripts
}
