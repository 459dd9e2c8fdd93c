#!/bin/sh
# Runs a command in a network namespace of its own whose only address besides loopback is
# 10.213.0.1 on one end of a veth pair: both ends of a WebRTC session gather it as their host
# candidate (the default route through it is what a browser takes for its own address), and
# nothing reaches or comes from the machine's own network.
set -e
exec unshare --net -- sh -c '
  ip link set lo up
  ip link add rc0 type veth peer name rc1
  ip addr add 10.213.0.1/24 dev rc0
  ip link set rc0 up
  ip link set rc1 up
  ip route add default dev rc0
  exec "$@"' in_netns "$@"
