#!/usr/bin/env bash
# Installs what building and testing Talvreth needs, skipping what is there:
# Debian packages with apt-get (run as root), nothing else.
set -euo pipefail

need=(cmake g++ make r-base-dev libgtest-dev libbenchmark-dev r-mathlib
      r-cran-testthat r-cran-lme4 r-cran-nlme r-cran-mass)
missing=()
for pkg in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done

# Debian's r-cran-* packages stand in for R packages that R already has in its
# own library (testthat, nlme, MASS come with R on some machines).
if [ ${#missing[@]} -gt 0 ]; then
  really=()
  for pkg in "${missing[@]}"; do
    case "$pkg" in
      r-cran-testthat) Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1 || really+=("$pkg") ;;
      r-cran-lme4)     Rscript -e 'quit(status = !requireNamespace("lme4", quietly = TRUE))' >/dev/null 2>&1 || really+=("$pkg") ;;
      r-cran-nlme)     Rscript -e 'quit(status = !requireNamespace("nlme", quietly = TRUE))' >/dev/null 2>&1 || really+=("$pkg") ;;
      r-cran-mass)     Rscript -e 'quit(status = !requireNamespace("MASS", quietly = TRUE))' >/dev/null 2>&1 || really+=("$pkg") ;;
      r-base-dev)      command -v R >/dev/null && [ -f "$(R RHOME)/etc/Makeconf" ] || really+=("$pkg") ;;
      *) really+=("$pkg") ;;
    esac
  done
  if [ ${#really[@]} -gt 0 ]; then
    echo "Installing: ${really[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${really[@]}"
  fi
fi
