#!/usr/bin/env bash
# Checks what .clang-format, .clang-tidy and eslint.config.mjs promise:
#   scripts/check-style.sh format            # every C++ file is formatted (no build needed)
#   scripts/check-style.sh tidy BUILD_DIR    # the kept clang-tidy checks, naming included, pass
#                                            # on the program sources (BUILD_DIR's compile commands)
#   scripts/check-style.sh js [--fix]        # the web console's JavaScript and its browser test
#                                            # keep the format and lint rules (--fix mends the
#                                            # format and what else can be mended)
# Exits non-zero and names the files on any finding. `clang-format -i FILE` mends the format.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$SC_ROOT"

sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.cpp' '*.h'
  else
    find bench cmd internal pkg -name '*.cpp' -o -name '*.h' | sort
  fi
}

js_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- 'web/console/*.js' 'internal/console/*.mjs' eslint.config.mjs
  else
    { find web/console -name '*.js'; find internal/console -name '*.mjs'; echo eslint.config.mjs; } | sort
  fi
}

case ${1:-} in
  format)
    command -v clang-format >/dev/null || die "clang-format is not installed (scripts/install.sh)"
    bad=()
    while IFS= read -r f; do
      clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done < <(sources)
    if [ ${#bad[@]} -gt 0 ]; then
      say "not formatted as .clang-format says (clang-format -i mends them): ${bad[*]}"
      exit 1
    fi
    say "format: $(sources | wc -l) files formatted"
    ;;
  tidy)
    dir=${2:?usage: $0 tidy BUILD_DIR}
    [ -f "$dir/compile_commands.json" ] || die "no compile commands in $dir"
    command -v clang-tidy >/dev/null || die "clang-tidy is not installed (scripts/install.sh)"
    command -v ninja >/dev/null || die "ninja is not installed (scripts/install.sh)"
    # The program sources only: tests, fuzz targets and benchmarks follow the same naming, but
    # checking them too would double the time the test command takes.
    mapfile -t files < <(sources | grep '\.cpp$' | grep -v -E '(_test|_itest|_fuzz)\.cpp$|^bench/')
    # GCC's own warning flags mean nothing to clang; libbson's 128-byte alignment of bson_t makes
    # clang warn at every stack document handed to the driver.
    # Only the checkout's own headers; the root is escaped to match literally.
    root_re=$(printf '%s' "$SC_ROOT" | sed 's/[]\\.*^$()+?{}|[]/\\&/g')
    # A source that passed before, with everything it reads unchanged, is not checked again
    # (scripts/lib/tidy.py says what the key holds); SC_TIDY_CACHE=0 checks every source.
    cache=$SC_CACHE/tidy
    if [ "${SC_TIDY_CACHE:-1}" = 0 ]; then cache=$(mktemp -d); fi
    if ! python3 "$SC_ROOT/scripts/lib/tidy.py" "$dir" "$SC_ROOT" "$cache" "${SC_JOBS:-$(nproc)}" \
          "$dir/clang-tidy.log" -- \
          -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-align-mismatch \
          -header-filter="^$root_re/(pkg|internal|cmd)/" \
          -- "${files[@]/#/$SC_ROOT/}"; then
      say "clang-tidy found problems (full output in $dir/clang-tidy.log)"
      exit 1
    fi
    say "tidy: ${#files[@]} program sources pass"
    ;;
  js)
    command -v node >/dev/null || die "node is not installed (scripts/install.sh)"
    source "$SC_ROOT/scripts/lib/js_style.sh"
    eslint=$(js_style_bin eslint)
    [ -x "$eslint" ] || die "eslint is not installed (scripts/install.sh)"
    fix=()
    if [ "${2:-}" = --fix ]; then fix=(--fix); fi
    mapfile -t files < <(js_sources)
    if ! SC_JS_STYLE_MODULES="$(node_packages_dir js-style)/node_modules" \
         "$eslint" --max-warnings 0 "${fix[@]}" -- "${files[@]}"; then
      say "JavaScript outside eslint.config.mjs's rules (scripts/check-style.sh js --fix mends the format)"
      exit 1
    fi
    say "js: ${#files[@]} files keep the format and lint rules"
    ;;
  *)
    die "usage: $0 format | tidy BUILD_DIR | js [--fix]"
    ;;
esac
