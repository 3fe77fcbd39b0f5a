#!/usr/bin/env bash
# Installs what Talvreth needs, skipping what is there: Debian packages with
# apt-get (run as root), nothing else.
#   bash tools/install-deps.sh          everything: build, demo and tests
#   bash tools/install-deps.sh demo     only what building the package and
#                                       running the demo need
# When another process holds apt's or dpkg's lock, waits for it up to
# TALVRETH_APT_WAIT seconds (default 300) instead of failing.
set -euo pipefail

# Building and installing the package (add a package here for a new
# dependency in DESCRIPTION's Imports).
build=(g++ make r-base-dev)
# The demo's data and its comparison with lme4.
demo=(r-cran-lme4 r-cran-nlme r-cran-mass r-cran-ordinal r-cran-glmmtmb)
# The generics of the fits' tidy(), glance() and augment() methods, and
# emmeans for their regression margins, with their tests.
tidiers=(r-cran-generics r-cran-emmeans)
# The native tests and benchmarks, the R tests (mvtnorm: the normal
# rectangle probabilities of the item fits' tests), and the vignette that R CMD
# build and R CMD check build (knitr, rmarkdown and pandoc; qpdf for the
# check's size test of the documents in inst/doc; iproute2 and nftables for
# the sharded fits across network namespaces).
tests=(cmake libgtest-dev libbenchmark-dev r-mathlib r-cran-testthat r-cran-numderiv
       r-cran-knitr r-cran-rmarkdown pandoc qpdf r-cran-mvtnorm iproute2 nftables)

case "${1:-all}" in
  all)  need=("${build[@]}" "${demo[@]}" "${tidiers[@]}" "${tests[@]}") ;;
  demo) need=("${build[@]}" "${demo[@]}") ;;
  *)    echo "usage: bash tools/install-deps.sh [all|demo]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done

# Debian's r-cran-* packages stand in for R packages that R already has in its
# own library (testthat, nlme, MASS come with R on some machines).
really=()
for pkg in "${missing[@]}"; do
  case "$pkg" in
    r-cran-*)
      # the R package's name, as R spells it
      rpkg=${pkg#r-cran-}
      case "$rpkg" in
        mass) rpkg=MASS ;; glmmtmb) rpkg=glmmTMB ;; numderiv) rpkg=numDeriv ;;
      esac
      Rscript -e "quit(status = !requireNamespace('$rpkg', quietly = TRUE))" >/dev/null 2>&1 || really+=("$pkg") ;;
    r-base-dev)      command -v R >/dev/null && [ -f "$(R RHOME)/etc/Makeconf" ] || really+=("$pkg") ;;
    *) really+=("$pkg") ;;
  esac
done

# Suggested R packages that Debian does not package for this R, from CRAN
# (R's own repository setting), for the tests that use them (mirai: sharded
# fits on its clusters). Without them those tests are skipped, so a failed
# download says so and does not stop the rest.
cran=()
[ "${1:-all}" = all ] && cran=(mirai)
install_cran() {
  local pkg
  for pkg in "${cran[@]}"; do
    Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 && continue
    echo "Installing from CRAN: $pkg"
    Rscript -e "install.packages('$pkg'); quit(status = !requireNamespace('$pkg', quietly = TRUE))" \
      || echo "could not install $pkg from CRAN: the tests that use it are skipped"
  done
}

[ ${#really[@]} -gt 0 ] || { install_cran; exit 0; }

# apt-get waiting for the package manager's locks: dpkg's through its own
# option, and any lock it does not wait for (such as the package lists' during
# an update elsewhere) by trying again until the time is up.
wait_seconds=${TALVRETH_APT_WAIT:-300}
apt_get() {
  local deadline=$((SECONDS + wait_seconds)) log status
  log=$(mktemp)
  while :; do
    set +e
    apt-get -o DPkg::Lock::Timeout="$wait_seconds" "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -eq 0 ]; then rm -f "$log"; return 0; fi
    if grep -Eq 'Could not get lock|Unable to acquire|Unable to lock' "$log" \
        && [ "$SECONDS" -lt "$deadline" ]; then
      echo "apt is busy in another process; trying again in 10 s"
      sleep 10
      continue
    fi
    rm -f "$log"
    return "$status"
  done
}

echo "Installing: ${really[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update
apt_get install -y --no-install-recommends "${really[@]}"
install_cran
