#!/usr/bin/env bash
# Installs what is missing, checks the format, the clang-tidy checks and the JavaScript's format
# and lint rules, builds the normal and the sanitizer (ASan + UBSan) builds, starts the services on
# test ports, runs every test (unit and integration) in both builds, compares the patched FerretDB
# with the release (scripts/ferretdb/pushdown_test.py) and stops the services. Exits non-zero on
# any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$SC_ROOT"

# The released FerretDB too: the reference of the stand-in patches' differential test.
SC_INSTALL_RELEASED_FERRETDB=1 "$SC_ROOT/scripts/install.sh"

# Style first: a finding fails the run at the end, after every test has had its say.
style_status=0
"$SC_ROOT/scripts/check-style.sh" format || style_status=1
"$SC_ROOT/scripts/check-style.sh" js || style_status=1

jobs=${SC_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  # Paths relative to the checkout, so that another clone of the same sources hits the cache.
  export CCACHE_BASEDIR="$SC_ROOT" CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build() {
  local dir=$1
  shift
  say "configuring and building $dir"
  # Line tables are enough for test failures and sanitizer traces, and much cheaper to build.
  cmake -S "$SC_ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
# The normal build compiles the benchmarks too, so that they cannot rot; none of them runs here.
build "$SC_ROOT/build/test" -DCMAKE_BUILD_TYPE=Debug -DSC_BENCH=ON
"$SC_ROOT/scripts/check-style.sh" tidy "$SC_ROOT/build/test" || style_status=1
build "$SC_ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DSC_SANITIZE=ON -DSC_BENCH=OFF
# ThreadSanitizer over the concurrent pieces only (scheduler, executor, HTTP server, S3 copy,
# MongoDB layer, overlapping migrations): the whole suite under it would not fit CI's time. These
# are the test programs (build targets).
TSAN_TESTS=(sc_workpool_test sc_cron_test sc_scheduler_test sc_executor_test sc_httpserver_test sc_s3_test
            sc_s3_itest sc_mongo_itest sc_s3migrate_test sc_s3migrate_itest)
if [ "${SC_TSAN:-1}" = 1 ]; then
  say "configuring and building build/tsan (${TSAN_TESTS[*]})"
  cmake -S "$SC_ROOT" -B "$SC_ROOT/build/tsan" -G Ninja -DSC_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DSC_TSAN=ON "${launcher[@]}" >/dev/null
  cmake --build "$SC_ROOT/build/tsan" -j "$jobs" --target "${TSAN_TESTS[@]}"
fi

state=$(mktemp -d /tmp/sc-test-services.XXXXXX)
cleanup() {
  "$SC_ROOT/scripts/services.sh" stop "$state" || true
  rm -rf "$state"
}
trap cleanup EXIT
# Below Linux's ephemeral range (32768 and up), where an outgoing connection of another process
# could be holding the port at the moment a service binds it.
"$SC_ROOT/scripts/services.sh" start "$state" "${SC_TEST_BASE_PORT:-21100}"
# shellcheck disable=SC1091
source "$state/services.env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
say "comparing the patched FerretDB with the release (scripts/ferretdb/pushdown_test.py)"
if ! "$SC_ROOT/scripts/ferretdb/pushdown_test.py" "$FERRETDB_RELEASED_BIN" "$FERRETDB_BIN" \
     "$(( ${SC_TEST_BASE_PORT:-21100} + 10 ))"; then
  status=1
fi
for dir in build/test build/asan; do
  say "running the tests of $dir"
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900); then
    status=1
  fi
done
if [ "${SC_TSAN:-1}" = 1 ]; then
  say "running the ThreadSanitizer tests of build/tsan"
  # An integration program runs as one CTest test per suite of it (NAME_itest_Suite).
  names=()
  for t in "${TSAN_TESTS[@]}"; do
    case $t in
      *_itest) names+=("${t}_.*") ;;
      *) names+=("$t") ;;
    esac
  done
  pattern="^($(IFS='|'; echo "${names[*]}"))\$"
  if ! (cd build/tsan &&
        TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$SC_ROOT/scripts/tsan.supp} \
        ctest --output-on-failure -j "$jobs" --timeout 900 -R "$pattern"); then
    status=1
  fi
fi
if [ $style_status -ne 0 ]; then
  say "style checks FAILED (see above)"
  status=1
fi
if [ $status -ne 0 ]; then
  say "tests FAILED"
else
  say "all tests passed"
fi
exit $status
