#include <gtest/gtest.h>
#include "tests/scenarios/harness.h"
using scenario::Scenario;
TEST(LanExplore, Env) {
    auto r = Scenario()
                 .setting("lan_ipaddr", "192.168.1.1")
                 .setting("lan_netmask", "255.255.255.0")
                 .setting("wan_proto", "dhcp")
                 .stub("gratarp")
                 .run("ip link add vlan1 type veth peer name lanp && ip link add vlan2 type veth peer name wanp && ip link set vlan1 up && ip link set vlan2 up && ip netns add client && ip link set lanp netns client && ip -n client addr add 192.168.1.50/24 dev lanp && ip -n client link set lanp up && ip -n client link set lo up; echo rc=$?")
                 .run("service lan start; echo rc=$?")
                 .run("ip -d link show br0; bridge link; ip addr; ip route; cat /tmp/hosts; nvram show | grep -E 'lan_|wan_|et0'")
                 .run("ip netns exec client busybox ping -c 1 -W 2 192.168.1.1")
                 .exec();
    for (auto &c : r.commands) printf("== %d\n%s\n--err\n%s\n", c.status, c.out.c_str(), c.err.c_str());
    printf("stubs:\n%s\nsyslog:\n%s\nsandbox:%s\n", r.stub_log.c_str(), r.syslog.c_str(), r.sandbox_err.c_str());
}
