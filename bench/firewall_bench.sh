#!/bin/sh
# Whole-process cost of `service firewall start` with N port forwards and 10 extra routed
# interfaces, against `iptables-restore` of the same rule set alone (the lines this kernel
# takes), measured side by side inside the sandbox, since as root the program reconfigures
# whatever machine it runs on.
# Run three times: with the system's module loader and no module tree for the running kernel
# (this machine: nothing says which modules exist, so each one named is tried); with the loader
# and the running kernel's module tree (this kernel's: no loadable module, its netfilter parts are
# built in, so none is tried, as on a firmware whose modules are loaded or absent); and without a
# loader, as on a firmware whose kernel takes no modules.
#   bench/firewall_bench.sh [BUILD_DIR] [RUNS]
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-30}
cmake --install "$build" --prefix "$build/stage" --component firmware >/dev/null
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/files/usr/local/bin" "$state/stubs" "$state/out" "$state/run"
cp "$build/bench/whole_process" "$state/files/usr/local/bin/"
lmdb=$(grep -m1 '^LMDB_STATIC:' "$build/CMakeCache.txt" | cut -d= -f2)
${CXX:-g++} -std=c++20 -O2 -no-pie -I"$src" -o "$state/files/usr/local/bin/firewall_set" "$src/bench/firewall_set.cpp" \
  "$build/platform/libplatform.a" "$lmdb" -lpthread
chmod -R a+rX "$state"
"$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" --timeout 1800 -- /bin/sh -c '
set -e
ip netns add far
ip link add br0 type bridge; ip link set br0 up; ip addr add 192.168.1.1/24 dev br0
ip link add eth1 type veth peer name w0 netns far; ip link set eth1 up; ip addr add 203.0.113.2/24 dev eth1
for k in 0 1 2 3 4 5 6 7 8 9; do
  ip link add r$k type veth peer name x$k netns far; ip link set r$k up; ip addr add 10.$k.0.1/24 dev r$k
  nvram set r${k}_bridged=0; nvram set r${k}_ipaddr=10.$k.0.1; nvram set r${k}_netmask=255.255.255.0
done
for kv in wk_mode=gateway lan_ifname=br0 lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 \
    wan_proto=static wan_ifname=eth1 wan_ipaddr=203.0.113.2 wan_netmask=255.255.255.0 filter=on \
    ipv6_enable=0 sfe=0 log_enable=0 block_loopback=1 block_wan=1 block_ident=1 block_snmp=1 \
    dr_wan_rx=0 dr_lan_rx=0 http_lanport=80 sshd_port=22; do nvram set "$kv"; done
# Half single-port forwards, half port ranges, to hosts all over the LAN.
entries() {
  awk -v n=$1 "BEGIN { for (i = 0; i < n / 2; i++)
      printf \"s%d:on:tcp:%d>192.168.1.%d:%d \", i, 10000 + i, 2 + i % 250, 80 + i % 100 }" > /tmp/spec
  awk -v n=$1 "BEGIN { for (i = 0; i < n / 2; i++)
      printf \"r%d:on:tcp:%d:%d:192.168.1.%d \", i, 20000 + 2 * i, 20001 + 2 * i, 2 + i % 250 }" > /tmp/port
  /usr/local/bin/firewall_set forward_spec /tmp/spec; /usr/local/bin/firewall_set forward_port /tmp/port
}
tree=/lib/modules/$(uname -r)
for modules in "module loader, no module tree" "module loader and module tree" "no module loader"; do
  case $modules in
    *"and module tree") mkdir -p $tree; : > $tree/modules.dep ;;
    "no module loader") rm -rf $tree; rm -f /usr/sbin/insmod /usr/sbin/rmmod ;;
  esac
  for n in 1000 10000; do
    entries $n
    service firewall start 2>/dev/null
    if [ -e /tmp/.ipt.load ]; then cp /tmp/.ipt.load /tmp/rules; else cp /tmp/.ipt /tmp/rules; fi
    echo "$n forwards, $modules: $(grep -c "^-" /tmp/rules) rules loaded;" \
         "service firewall start (A) vs iptables-restore of them alone (B):"
    /usr/local/bin/whole_process -n '"$runs"' -- /sbin/service firewall start -- iptables-restore /tmp/rules
  done
done
'
