#!/bin/sh
# Runs a command (a Windows test program under Wine) with hosts that the
# ICMP probe's tests can reach: a router in a network namespace of its own,
# joined to this namespace by a veth pair, since Wine sends its echo requests
# from the host's own sockets in this namespace.
#   with_netns.sh COMMAND [ARGUMENTS...]
# The router answers VYR_NETNS_ROUTER itself, drops everything sent to
# VYR_NETNS_SILENT and answers VYR_NETNS_UNREACHABLE with "host unreachable".
# Where the hosts can't be made (not root, no ip tool), VYR_NETNS_SKIP says
# why and the command runs without them.
# The addresses are a 10.x.0.0/16 (or one of the benchmark range 198.18/15)
# that this namespace neither uses nor routes, so that two runs at once and
# the machine's own networks never meet.
set -u
id=$$
ns="vyrwin-r$id"
near="vyrwn$id"
far="vyrwf$id"
made=
cleanup() {
  if [ -n "$made" ]; then
    # Deleting the namespace removes the veth pair and the routes through it.
    ip netns del "$ns" >/dev/null 2>&1
    ip link del "$near" >/dev/null 2>&1
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

setup() {
  if [ "$(id -u)" -ne 0 ]; then
    skip="needs root to create network namespaces"
    return 1
  fi
  if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
    skip="the ip tool with netns support is not available"
    return 1
  fi
  net=
  for n in $(seq $((100 + id % 100)) 199) $(seq 100 $((99 + id % 100))) 198.18 198.19; do
    case $n in *.*) candidate=$n ;; *) candidate=10.$n ;; esac
    if [ -z "$(ip -4 route show root "$candidate.0.0/16")" ] &&
       [ -z "$(ip -4 route show match "$candidate.0.0/16" | grep -v '^default')" ] &&
       [ -z "$(ip -4 addr show to "$candidate.0.0/16")" ]; then
      net=$candidate
      break
    fi
  done
  if [ -z "$net" ]; then
    skip="no free 10.x.0.0/16 or 198.18.0.0/15 for the test hosts"
    return 1
  fi
  made=1
  for command in \
      "ip netns add $ns" \
      "ip link add $near type veth peer name $far netns $ns" \
      "ip addr add $net.0.1/30 dev $near" \
      "ip link set $near up" \
      "ip -n $ns link set lo up" \
      "ip -n $ns addr add $net.0.2/30 dev $far" \
      "ip -n $ns link set $far up" \
      "ip netns exec $ns sysctl -qw net.ipv4.ip_forward=1" \
      "ip -n $ns route add blackhole $net.8.0/24" \
      "ip -n $ns route add unreachable $net.9.0/24" \
      "ip route add $net.8.0/24 via $net.0.2 dev $near" \
      "ip route add $net.9.0/24 via $net.0.2 dev $near"; do
    # shellcheck disable=SC2086
    if ! $command >/dev/null 2>&1; then
      skip="network namespace setup failed at: $command"
      return 1
    fi
  done
  VYR_NETNS_ROUTER=$net.0.2
  VYR_NETNS_SILENT=$net.8.1
  VYR_NETNS_UNREACHABLE=$net.9.1
  export VYR_NETNS_ROUTER VYR_NETNS_SILENT VYR_NETNS_UNREACHABLE
  return 0
}

skip=
if ! setup; then
  VYR_NETNS_SKIP=$skip
  export VYR_NETNS_SKIP
fi
"$@"
