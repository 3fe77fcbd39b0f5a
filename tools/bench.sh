#!/usr/bin/env bash
# Times Talvreth against lme4 side by side and prints the table of the speed
# targets (bench/compare.R): per evaluation of the likelihoods, whole fits,
# two threads against one.
#   bash tools/bench.sh [--quick] [--before REV]
# --quick      fewer repetitions
# --before REV also builds the tree of git revision REV and times its
#              Student t bi-factor likelihood against this tree's
# Or the realistic workloads of bench/workloads.R instead (whole fits of
# the models users fit against lme4 and ordinal, see bench/README.md):
#   bash tools/bench.sh --workloads [--quick] [--only=NAME[,NAME]] [--reps=N]
#                       [--timeout=SECONDS] [--threads=N]
# Installs the missing dependencies of the build and of the comparison,
# builds the package from the current tree (and REV's) and installs it into
# a temporary library; the source tree is left untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage="usage: bash tools/bench.sh [--quick] [--before REV]
       bash tools/bench.sh --workloads [--quick] [--only=NAME[,NAME]] [--reps=N] [--timeout=SECONDS] [--threads=N]"
args=()
before=
workloads=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) args+=(--quick) ;;
    --before) [ $# -ge 2 ] || { echo "--before needs a git revision" >&2; exit 2; }
              before=$2; shift ;;
    --workloads) workloads=1 ;;
    --only=*|--reps=*|--timeout=*|--threads=*)
      [ -n "$workloads" ] || { echo "$1 needs --workloads first" >&2; echo "$usage" >&2; exit 2; }
      args+=("$1") ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$workloads" ] && [ -n "$before" ]; then
  echo "--before is for bench/compare.R, not with --workloads" >&2; exit 2
fi

bash tools/install-deps.sh demo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MAKEFLAGS=${MAKEFLAGS:--j2}

# install_tree <source dir> <library>
install_tree() {
  mkdir -p "$work/tarball" "$2"
  rm -f "$work"/tarball/Talvreth_*.tar.gz
  (cd "$work/tarball" && R CMD build --no-build-vignettes --no-manual "$1" >/dev/null)
  R CMD INSTALL --no-test-load -l "$2" "$work"/tarball/Talvreth_*.tar.gz \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
}

echo "== building and installing Talvreth into a temporary library"
install_tree "$root" "$work/lib"
revision=$(git rev-parse --short HEAD 2>/dev/null || true)
if [ -n "$revision" ] && [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  revision="$revision+changes"
fi

if [ -n "$before" ]; then
  echo "== building and installing Talvreth at $before"
  mkdir -p "$work/before"
  git archive "$before" | tar -x -C "$work/before"
  install_tree "$work/before" "$work/before-lib"
  args+=("--before=$work/before-lib" "--label=$before")
fi

if [ -n "$workloads" ]; then
  echo "== running bench/workloads.R (a full run takes hours, --quick a few minutes)"
  TALVRETH_BENCH_REVISION=$revision R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
    Rscript bench/workloads.R "${args[@]}"
  exit 0
fi

echo "== running bench/compare.R (a full run takes several minutes)"
TALVRETH_BENCH_REVISION=$revision R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  Rscript bench/compare.R "${args[@]}"
