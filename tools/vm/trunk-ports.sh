# The simulated router's ports as a board wires them, for a kernel with 802.1Q (the test
# machine's): the CPU port eth0 is a trunk to a switch (namespace "switch") that carries the LAN
# as VLAN 1 and the WAN as VLAN 2, each untagged on a port of its own, to the LAN client and
# to the ISP. The router's vlan1 and vlan2 are made by its own boot (sysinit runs `vconfig add
# eth0 1` and `2`). Sourced by tools/simrouter/inside.sh (SIMROUTER_PORTS): make_ports replaces
# its veth ports, port_checks adds the check that the LAN port is tagged.

TRUNK_FRAMES=$OUT/trunk.txt

make_ports() {
    ip netns add switch
    ip netns add isp
    ip netns add lan
    ip link add eth0 address 02:00:00:00:00:10 type veth peer name trunk netns switch
    ip link add lan-port type veth peer name eth0 netns lan
    ip link add isp-port type veth peer name eth0 netns isp
    ip link set lan-port netns switch
    ip link set isp-port netns switch
    sw() { ip -n switch "$@"; }
    sw link set lo up
    sw link set trunk up
    for v in 1 2; do
        sw link add link trunk name "trunk.$v" type vlan id "$v"
        sw link add "vlan$v" type bridge
    done
    sw link set trunk.1 master vlan1
    sw link set lan-port master vlan1
    sw link set trunk.2 master vlan2
    sw link set isp-port master vlan2
    for i in trunk.1 trunk.2 lan-port isp-port vlan1 vlan2; do sw link set "$i" up; done
    # Every frame on the trunk, with its tag.
    ip netns exec switch tcpdump -i trunk -e -nn -l -U >"$TRUNK_FRAMES" 2>"$TRUNK_FRAMES.err" &
    # make_ports runs in a subshell: the capture's pid goes through a file.
    echo $! >"$TRUNK_FRAMES.pid"
    await 20 'grep -q "listening on" "$TRUNK_FRAMES.err"'
}

port_checks() {
    sleep 0.3  # the last frames on their way through the capture
    trunk_capture=$(cat "$TRUNK_FRAMES.pid" 2>/dev/null)
    if [ -n "$trunk_capture" ]; then
        kill "$trunk_capture" 2>/dev/null
        await 5 '! kill -0 "$trunk_capture" 2>/dev/null'
    fi
    vlan=$(ip -d link show dev vlan1 2>/dev/null | sed -n 's/.* vlan protocol \([^ ]*\) id \([0-9]*\) .*/\1 \2/p')
    parent=$(ip -o link show dev vlan1 2>/dev/null | sed -n 's/^[0-9]*: vlan1@\([^:]*\):.*/\1/p')
    client=$(ip -n lan link show dev eth0 | sed -n 's/.*link\/ether \([^ ]*\) .*/\1/p')
    # tcpdump: "TIME SRC > DST, ethertype 802.1Q (0x8100), length N: vlan 1, p 0, ethertype IPv4 (0x0800), ..."
    from_client=$(grep -c "^[0-9:.]* $client > [0-9a-f:]*, ethertype 802.1Q (0x8100), .*: vlan 1, p [0-7], ethertype IPv4" "$TRUNK_FRAMES")
    to_client=$(grep -c "^[0-9:.]* [0-9a-f:]* > $client, ethertype 802.1Q (0x8100), .*: vlan 1, p [0-7], ethertype IPv4" "$TRUNK_FRAMES")
    untagged=$(grep -c "^[0-9:.]* [0-9a-f:]* > [0-9a-f:]*, ethertype \(IPv4\|ARP\)" "$TRUNK_FRAMES")
    why=""
    [ "$vlan" = "802.1Q 1" ] && [ "$parent" = eth0 ] || why="vlan1 is '${vlan:-not a vlan device}' on '${parent:-nothing}'"
    if [ -z "$why" ] && { [ "$from_client" -eq 0 ] || [ "$to_client" -eq 0 ]; }; then
        why="tagged frames of the client on the trunk: $from_client from it, $to_client to it"
    fi
    [ -n "$why" ] || [ "$untagged" -eq 0 ] || why="$untagged untagged frames crossed the trunk"
    check "LAN port: vlan1 is an 802.1Q device of eth0; the client's traffic crossed the trunk tagged VLAN 1" "$why"
}
