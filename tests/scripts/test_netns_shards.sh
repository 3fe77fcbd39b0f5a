#!/usr/bin/env bash
# Sharded fits across real network hops on one machine: a switch namespace
# holds a bridge, a master namespace and three worker namespaces each join it
# by a veth pair (10.213.77.0/24, which exists only inside these
# namespaces). The master starts one socket worker in each worker namespace
# through parallel's rshcmd (an "ip netns exec" in place of ssh) and fits
# across them; then the faults: a worker killed, a worker stopped, a link
# cut (nftables drops the worker's packets at its end). Each fault must end
# the fit within the wait bound with a message naming the worker, and a fit
# on the remaining workers must equal the fit in one process. Everything is
# torn down at the end, also on failure.
#   bash tests/scripts/test_netns_shards.sh LIB    (LIB: where Talvreth is
#                                                   installed; as root)
# Skips (exit 0, saying why) where it is not root or network namespaces
# cannot be made; the link cut is skipped where nft is missing.
set -euo pipefail
lib=${1:?usage: test_netns_shards.sh LIB}
lib=$(cd "$lib" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "netns shards: skipped ($*)"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "not root"
command -v ip >/dev/null || skip "no ip command (iproute2)"

tag="tv$$"
sw="${tag}sw"
master="${tag}m"
workers=("${tag}w1" "${tag}w2" "${tag}w3")
work=$(mktemp -d)

teardown() {
  for ns in "$master" "${workers[@]}"; do
    # the processes this script started inside the namespace
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  ip netns del "$sw" 2>/dev/null || true
  rm -rf "$work"
}
trap teardown EXIT

ip netns add "$sw" 2>/dev/null || skip "network namespaces are not allowed here"
ip -n "$sw" link add br0 type bridge
ip -n "$sw" link set br0 up
host=1
for ns in "$master" "${workers[@]}"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "${tag}h$host" type veth peer name "${tag}n$host"
  ip link set "${tag}h$host" netns "$sw"
  ip link set "${tag}n$host" netns "$ns"
  ip -n "$sw" link set "${tag}h$host" master br0 up
  ip -n "$ns" link set "${tag}n$host" name eth0
  ip -n "$ns" addr add "10.213.77.$host/24" dev eth0
  ip -n "$ns" link set eth0 up
  host=$((host + 1))
done
# parallel's remote shell: "rsh [-l user] host command" runs the command in
# the namespace named by host
cat >"$work/netns-rsh" <<'EOF'
#!/bin/sh
[ "$1" = "-l" ] && shift 2
ns=$1
shift
exec ip netns exec "$ns" sh -c "$*"
EOF
chmod +x "$work/netns-rsh"

nft=0
command -v nft >/dev/null && nft=1
ip netns exec "$master" env R_LIBS="$lib" OMP_NUM_THREADS=1 \
  NETNS_RSH="$work/netns-rsh" NETNS_WORKERS="${workers[*]}" NETNS_NFT="$nft" \
  Rscript "$here/netns_shards.R"
