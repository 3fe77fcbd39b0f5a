#!/usr/bin/env bash
# Runs every test of Talvreth on this machine: installs what is missing,
# builds and runs the native GoogleTest suites (plain and under Address- and
# UndefinedBehaviorSanitizer), installs the R package and runs its testthat
# suite against the installed package and a short fuzz of its R functions,
# then runs R CMD check --as-cran (offline).
# Fails as soon as any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash tools/install-deps.sh

echo "== set-up script (install-deps.sh against stand-ins for apt)"
bash tests/scripts/test_install_deps.sh

echo "== native tests (release build)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== native tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTALVRETH_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== R package: build, install, testthat"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# R CMD build builds the vignette (knitr), as CRAN's would
(cd "$work" && R CMD build "$root" >"$work/build.log" 2>&1) \
  || { cat "$work/build.log"; exit 1; }
tarball=$(ls "$work"/Talvreth_*.tar.gz)
mkdir -p "$work/lib"
R CMD INSTALL --no-test-load -l "$work/lib" "$tarball" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; exit 1; }
R_LIBS="$work/lib" Rscript -e '
  library(testthat)
  res <- test_dir("tests/testthat", package = "Talvreth", load_package = "installed",
                  reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = TRUE)
'

echo "== fuzz of the R functions (tools/fuzz.R; tools/README.md)"
# 150 random calls with odd inputs, each in a child process: a crash, a
# hang, a wrong result or an unclear error fails the run
R_LIBS="$work/lib" Rscript tools/fuzz.R --calls=150 --jobs="$(( jobs < 2 ? jobs : 2 ))" \
  --out="$work/fuzz"

echo "== sharded fits across network namespaces (as root; skipped elsewhere)"
bash tests/scripts/test_netns_shards.sh "$work/lib"

echo "== R CMD check --as-cran"
# CRAN's checks without the parts that need the network (the remote look-ups
# of the incoming checks, the time server that the file-timestamp check
# compares the local clock with). The
# check's directory (its log 00check.log, the tests' output) stays in
# build/check, also when the check fails.
checkdir="$root/build/check"
rm -rf "$checkdir"
mkdir -p "$checkdir"
status=0
(cd "$checkdir" && _R_CHECK_FORCE_SUGGESTS_=false \
   _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
   R CMD check --as-cran --no-manual "$tarball") 2>&1 \
  | tee "$checkdir/check.out" || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^Status: ' "$checkdir/check.out" \
    || grep -Eq '^Status: .*(ERROR|WARNING)' "$checkdir/check.out"; then
  echo "R CMD check reported errors or warnings; its log is in"
  echo "  $checkdir/Talvreth.Rcheck/00check.log"
  exit 1
fi
echo "== all tests passed"
