#!/usr/bin/env bash
# Runs the test command several times in a row, each time on a fresh clone of the checked-out
# commit, while a second tree of the same sources is rebuilt from scratch over and over (without
# ccache) so that both cores stay busy. A test that waits on the clock instead of on what it
# checks fails here long before it fails in CI. Stops at the first failed run, prints each run's
# wall time and test totals and the load average seen during the runs, and exits non-zero unless
# every run passed.
#
#   scripts/test-under-load.sh [RUNS]      (3 by default)
#
# SC_LOAD_WORK: the folder for the clones, the load tree and the logs (default
# /tmp/sc-test-under-load; emptied first). SC_TEST_BASE_PORT is passed on to the test command.
# Only committed work is tested: the clones are made from the repository, not the working tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cd "$SC_ROOT"

runs=${1:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive whole number, not '$runs'"
work=${SC_LOAD_WORK:-/tmp/sc-test-under-load}
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "the working tree has uncommitted changes; testing the commit $commit without them"
fi

# A fresh clone of the repository at the commit under test, in $1.
clone_commit() {
  git clone -q "$SC_ROOT" "$1"
  git -C "$1" checkout -q "$commit"
}

# The load tree is configured before the first run installs anything.
SC_INSTALL_RELEASED_FERRETDB=1 "$SC_ROOT/scripts/install.sh"

rm -rf "$work"
mkdir -p "$work"
clone_commit "$work/load"
CCACHE_DISABLE=1 cmake -S "$work/load" -B "$work/load/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DSC_BENCH=ON >/dev/null

# Each background loop runs in a session of its own, so that stopping it stops its compilers too.
loops=()
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap stop_loops EXIT

export SC_LOAD_BUILD="$work/load/build"
setsid bash -c '
  n=0
  while true; do
    ninja -C "$SC_LOAD_BUILD" -t clean >/dev/null
    start=$(date +%s)
    CCACHE_DISABLE=1 ninja -C "$SC_LOAD_BUILD" -j "$(nproc)" >/dev/null 2>&1 && rc=0 || rc=$?
    n=$((n + 1))
    echo "$(date +%T) load build $n: exit $rc after $(( $(date +%s) - start )) s"
  done' >"$work/load.log" 2>&1 &
loops+=($!)
# The one-minute load average, once a minute.
setsid bash -c 'while true; do echo "$(date +%T) $(cut -d" " -f1-3 /proc/loadavg)"; sleep 60; done' \
  >"$work/loadavg.log" 2>&1 &
loops+=($!)

summary=()
status=0
for ((i = 1; i <= runs; i++)); do
  dir="$work/run$i"
  clone_commit "$dir"
  say "run $i of $runs: scripts/test.sh in $dir (log: $work/run$i.log)"
  start=$(date +%s)
  rc=0
  (cd "$dir" && scripts/test.sh) >"$work/run$i.log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  # ctest's totals, in the order the test command runs the builds.
  totals=$(grep -E '^ *[0-9]+% tests passed|Total Test time' "$work/run$i.log" | sed -E 's/^ +//' |
           paste -sd ';' - || true)
  summary+=("run $i: exit $rc after $took s; $totals")
  if [ $rc -ne 0 ]; then
    status=1
    break
  fi
done
stop_loops

say "commit $commit under load ($(grep -c 'load build' "$work/load.log" || true) whole load builds finished)"
for line in "${summary[@]}"; do say "$line"; done
# The range of the one-minute load average, leaving out the first two samples (it is still
# climbing then).
range=$(tail -n +3 "$work/loadavg.log" | awk '
  NR == 1 || $2 < lo { lo = $2 } NR == 1 || $2 > hi { hi = $2 } END { if (NR) print lo " to " hi }')
say "one-minute load average during the runs: ${range:-not sampled}"
if [ $status -ne 0 ]; then
  say "a run FAILED; its log: $work/run$i.log"
fi
exit $status
