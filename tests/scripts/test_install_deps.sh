#!/usr/bin/env bash
# tools/install-deps.sh against stand-ins for dpkg-query, apt-get, Rscript and
# sleep (first on PATH): it waits for a lock held elsewhere and then installs,
# gives up when the wait is over, fails at once on other errors, and the
# demo profile asks for the build and demo packages only.
set -euo pipefail
cd "$(dirname "$0")/../.."
script=$(pwd)/tools/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"

# Every Debian package is missing; apt-get logs its calls and answers with a lock
# error for the first $LOCKED calls, then with $STATUS.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
n=$(grep -c '^apt-get' "$FAKE_LOG")
if [ "$n" -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (apt-get)" >&2
  exit 100
fi
[ "$STATUS" -eq 0 ] || echo "E: Unable to locate package foo" >&2
exit "$STATUS"
EOF
cat >"$work/bin/sleep" <<'EOF'
#!/bin/sh
echo "sleep $*" >>"$FAKE_LOG"
EOF
# R has the R packages that Debian's r-cran-* packages would bring.
cat >"$work/bin/Rscript" <<'EOF'
#!/bin/sh
exit 0
EOF
chmod +x "$work/bin/"*

failures=0
# case: profile, calls answered with a lock error, final status, wait limit,
#       expected exit status, expected apt-get calls, pattern in the output
run_case() {
  local name=$1 profile=$2 locked=$3 status=$4 wait=$5 want_exit=$6 want_calls=$7 pattern=$8
  local log="$work/$name.log" out="$work/$name.out" got_exit=0 calls
  : >"$log"
  FAKE_LOG=$log LOCKED=$locked STATUS=$status TALVRETH_APT_WAIT=$wait \
    PATH="$work/bin:$PATH" bash "$script" $profile >"$out" 2>&1 || got_exit=$?
  calls=$(grep -c '^apt-get' "$log" || true)
  if [ "$got_exit" -ne "$want_exit" ] || [ "$calls" -ne "$want_calls" ] \
      || ! grep -Eq -- "$pattern" "$out"; then
    echo "FAIL $name: exit $got_exit (want $want_exit), $calls apt-get calls (want $want_calls)"
    sed 's/^/  | /' "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case waits_then_installs "" 2 0 300 0 4 'apt is busy in another process'
run_case gives_up_after_wait "" 100 0 0 100 1 'Could not get lock'
run_case other_error_at_once "" 0 100 300 100 1 'Unable to locate package'
run_case everything_by_default "" 0 0 300 0 2 'Installing: .*cmake.*libgtest-dev'
run_case demo_only_build_and_demo demo 0 0 300 0 2 '^Installing: (g\+\+|make|r-base-dev| )+$'
run_case unknown_profile bogus 0 0 300 2 0 'usage'

# The lock options reach apt-get.
grep -q -- '-o DPkg::Lock::Timeout=300 update' "$work/waits_then_installs.log" \
  || { echo "FAIL apt-get did not get the lock timeout"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || exit 1
echo "install-deps.sh: all cases passed"
