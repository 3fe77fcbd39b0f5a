#!/usr/bin/env bash
# Runs Talvreth's demo: fits one-factor copula models with covariates to
# clustered data that ship with lme4 and ordinal (sleepstudy, wine,
# grouseticks) and a bi-factor model to a simulated data set, prints the
# comparison tables beside the matching mixed models and writes the pictures
# (cluster factors, within-cluster pairs, family comparisons) to a PNG file.
#   bash tools/demo.sh [output.png]     (default: ./talvreth-demo.png)
# Installs the missing dependencies of the build and the demo (not those of
# the tests), builds the package and installs it into a temporary library;
# the source tree is left untouched.
set -euo pipefail
out=$(realpath -m "${1:-talvreth-demo.png}")
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh demo

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== building and installing Talvreth into a temporary library"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$root" >/dev/null)
mkdir -p "$work/lib"
R CMD INSTALL --no-test-load -l "$work/lib" "$work"/Talvreth_*.tar.gz \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

echo "== running demo/main_job.R"
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript demo/main_job.R "$out"
