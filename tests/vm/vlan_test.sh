# Tagged VLAN sub-interfaces on a kernel with 802.1Q and 802.1ad: `service vlantagging start`
# makes real vlan devices on the router's port eth0 (vconfig and ip, Debian's own), a bridge of
# `bridges` takes one of them as its port (`bridgesif`), and the frames each sends leave eth0
# tagged with its VLAN id, protocol and 802.1p priority: seen by tcpdump on the far end of the
# trunk, where a host with its own vlan devices answers. Stopping removes them.
. "$VM_SRC/tools/vm/lib.sh"
set -u
echo "== VLAN tagging on real vlan devices"

# The router's port eth0 and the far end of its trunk, in a namespace of its own.
ip netns add far
ip link add eth0 type veth peer name trunk netns far
ip link set eth0 up
ip -n far link set trunk up
for kv in "vlan_tags=eth0>10>3 eth0>20>5>1 eth0>30" eth0.20_bridged=0 eth0.20_ipaddr=10.20.0.1 \
    eth0.20_netmask=255.255.255.0 eth0.30_bridged=0 eth0.30_ipaddr=10.30.0.1 eth0.30_netmask=255.255.255.0 \
    "bridges=br1>Off" "bridgesif=br1>eth0.10" lan_ifname=br0; do
    nvram set "$kv"
done
service bridging start
service vlantagging start
service bridgesif start

# What the kernel made of each entry.
vlan_of() { ip -d link show dev "$1" 2>/dev/null | sed -n 's/.* vlan protocol \([^ ]*\) id \([0-9]*\) .*/\1 \2/p'; }
egress_of() { ip -d link show dev "$1" 2>/dev/null | sed -n 's/.*egress-qos-map { \(.*\) }.*/\1/p'; }
expect "eth0.10 is an 802.1Q device of VLAN 10" "$(vlan_of eth0.10)" "802.1Q 10"
expect "eth0.20 is an 802.1ad device of VLAN 20" "$(vlan_of eth0.20)" "802.1ad 20"
expect "eth0.30 is an 802.1Q device of VLAN 30" "$(vlan_of eth0.30)" "802.1Q 30"
expect "eth0.10 sends every priority as 3" "$(egress_of eth0.10)" "0:3 1:3 2:3 3:3 4:3 5:3 6:3 7:3"
expect "eth0.20 sends every priority as 5" "$(egress_of eth0.20)" "0:5 1:5 2:5 3:5 4:5 5:5 6:5 7:5"
# The kernel keeps no mapping to priority 0: the map is empty.
expect "eth0.30 without a priority maps nothing" "$(egress_of eth0.30)" ""
expect "eth0.10 is a port of br1" "$(ip -o link show dev eth0.10 | sed -n 's/.* master \([^ ]*\) .*/\1/p')" br1
expect "eth0.10 (bridged) has no address" "$(ip -4 -o addr show dev eth0.10 | wc -l)" 0
expect "eth0.20 has its own address" "$(ip -4 -o addr show dev eth0.20 | awk '{ print $4 }')" 10.20.0.1/24
expect "eth0.30 has its own address" "$(ip -4 -o addr show dev eth0.30 | awk '{ print $4 }')" 10.30.0.1/24
for sub in eth0.10 eth0.20 eth0.30; do
    expect "$sub is up" "$(ip -o link show dev "$sub" | grep -c '[<,]UP[,>]')" 1
done

# The far host: the same VLANs on its end of the trunk.
ip addr add 10.10.0.1/24 dev br1
ip link set br1 up
ip -n far link add link trunk name trunk.10 type vlan id 10
ip -n far link add link trunk name trunk.20 type vlan proto 802.1ad id 20
ip -n far link add link trunk name trunk.30 type vlan id 30
for v in 10 20 30; do
    ip -n far addr add "10.$v.0.2/24" dev "trunk.$v"
    ip -n far link set "trunk.$v" up
done
capture far trunk /tmp/trunk.txt
for v in 10 20 30; do
    ok=""
    busybox ping -c 1 -W 5 "10.$v.0.2" >/dev/null 2>&1 || ok="no answer from 10.$v.0.2"
    check "the far host on VLAN $v answers the router" "$ok"
done
stop_capture
# tcpdump: "TIME MAC > MAC, ethertype 802.1Q (0x8100), length N: vlan 10, p 3, ethertype IPv4 ..."
tagged() { grep -c "^[0-9:.]* [0-9a-f:]* > [0-9a-f:]*, ethertype $1, .*vlan $2, p $3, ethertype IPv4 (0x0800), 10\.$2\.0\.1 > 10\.$2\.0\.2: ICMP echo request" /tmp/trunk.txt; }
for t in "802.1Q (0x8100)|10|3" "802.1Q-QinQ (0x88a8)|20|5" "802.1Q (0x8100)|30|0"; do
    IFS='|' read -r proto vid prio <<EOF
$t
EOF
    n=$(tagged "$proto" "$vid" "$prio")
    why=""
    [ "$n" -ge 1 ] || why="no such frame among $(wc -l </tmp/trunk.txt) captured: $(head -c 600 /tmp/trunk.txt)"
    check "the router's echo request crossed the trunk as $proto, VLAN $vid, priority $prio" "$why"
done
# eth0 itself has no IPv4 address: all IPv4 and ARP on the trunk is the VLANs' (its IPv6 link
# traffic is eth0's own, untagged).
expect "no untagged IPv4 or ARP frame crossed the trunk" \
    "$(grep -c "^[0-9:.]* [0-9a-f:]* > [0-9a-f:]*, ethertype \(IPv4\|ARP\)" /tmp/trunk.txt)" 0

service bridgesif stop
service vlantagging stop
service bridging stop
left=$(ip -o link show | awk -F': ' '{ print $2 }' | grep -c '^eth0\.' || true)
expect "vlantagging stop removes every sub-interface" "$left" 0
expect "eth0 itself stays" "$(ip -o link show dev eth0 2>/dev/null | wc -l)" 1
expect "bridging stop removes br1" "$(ip -o link show dev br1 2>/dev/null | wc -l)" 0
finish
