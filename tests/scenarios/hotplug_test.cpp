// Network hotplug events (`service hotplug_net start` with INTERFACE and ACTION): the queue
// files of a new interface, and real veth station interfaces joining and leaving a bridge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// This sandbox's sysfs refuses writes to the RPS/XPS queue files (EIO), so a tmpfs with the
// same files stands in for eth5's queue folder: four receive and four transmit queues, so the
// files of queues 4..7 are missing, as on a real four-queue interface. The values are read back
// exactly as written (no newline is added). /proc/sys/net/core/rps_sock_flow_entries does not
// exist in a network namespace other than the first, so its write is not seen here.
constexpr const char *kQueuedPort =
    "set -e; ip link add eth5 type veth peer name eth5-peer; q=/sys/class/net/eth5/queues; "
    "mount -t tmpfs queues $q; for i in 0 1 2 3; do mkdir $q/rx-$i $q/tx-$i; "
    ": > $q/rx-$i/rps_cpus; : > $q/rx-$i/rps_flow_cnt; : > $q/tx-$i/xps_cpus; done";

constexpr const char *kQueues =
    "cd /sys/class/net/eth5/queues && for f in rx-*/rps_cpus tx-*/xps_cpus rx-*/rps_flow_cnt; "
    "do cat $f; printf '|'; done; ls | wc -l";

std::string event(const std::string &ifname, const std::string &action) {
    return "INTERFACE=" + ifname + " ACTION=" + action + " service hotplug_net start";
}

TEST(HotplugNet, QueuesSpreadOverTheCores) {
    struct Case {
        const char *board, *queues;
    } cases[] = {
        {"cpu_cores=4\n", "1|2|4|8|1|2|4|8|256|256|256|256|"},
        {"cpu_cores=2\n", "1|2|0|0|1|2|0|0|256|256|256|256|"},  // queues past the last core
        {"cpu_cores=1\n", "||||||||||||"},
    };
    for (const Case &c : cases) {
        Result r = Scenario()
                       .board(c.board)
                       .run(kQueuedPort)
                       .run(event("eth5", "add"))
                       .run(kQueues)
                       .exec();
        ASSERT_EQ(r.commands.size(), 3u);
        EXPECT_EQ(r.commands[1].status, 0);
        EXPECT_EQ(r.commands[2].out, c.queues + std::string("8\n"))
            << c.board;  // no file was created
    }
}

TEST(HotplugNet, EventsThatLeaveTheQueuesAlone) {
    for (const char *e :
         {"INTERFACE=eth5 ACTION=remove service hotplug_net start",
          "INTERFACE=eth5 service hotplug_net start", "ACTION=add service hotplug_net start"}) {
        Result r = Scenario().board("cpu_cores=4\n").run(kQueuedPort).run(e).run(kQueues).exec();
        ASSERT_EQ(r.commands.size(), 3u);
        EXPECT_EQ(r.commands[1].status, 0);
        EXPECT_EQ(r.commands[2].out, "||||||||||||8\n") << e;
    }
}

TEST(HotplugNet, NameFromTheEventIsNoPath) {
    // A name that climbs out of /sys/class/net would reach these files.
    Result r = Scenario()
                   .board("cpu_cores=4\n")
                   .file("/tmp/trap/queues/rx-0/rps_cpus", "untouched")
                   .file("/tmp/trap/queues/rx-0/rps_flow_cnt", "untouched")
                   .run(event("../../../tmp/trap", "add"))
                   .run("cat /tmp/trap/queues/rx-0/rps_cpus /tmp/trap/queues/rx-0/rps_flow_cnt")
                   .exec();
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[1].out, "untoucheduntouched");
}

TEST(HotplugNet, StationInterfaceJoinsItsRadiosBridge) {
    // wlan0.sta1 is a station of a bridged radio; wlan0.1 is a virtual access point;
    // wlan1.sta1 belongs to a radio whose bridged setting is unset.
    constexpr const char *kState =
        "for i in wlan0.sta1 wlan0.1 wlan1.sta1; do d=/sys/class/net/$i/brport; "
        "echo $i: $(ip -o link show $i | grep -o '[<,]UP[,>]' | tr -d '<,>') "
        "$(basename $(readlink /sys/class/net/$i/master) 2>/dev/null) "
        "$(cat $d/priority $d/hairpin_mode $d/path_cost 2>/dev/null); done";
    // The ifconfig program only records: the station comes up through the platform.
    Result r = Scenario()
                   .stub("ifconfig")
                   .board("cpu_cores=1\n")
                   .setting("wlan0_bridged", "1")
                   .setting("bridgesif", "br1>wlan0>5>1>1>20 br1>wlan9>7 br1>wlan0>x")
                   .run(
                       "set -e; ip link add br1 type bridge; "
                       "for i in wlan0.sta1 wlan0.1 wlan1.sta1; do "
                       "ip link add $i type veth peer name p-$i; ip link set p-$i up; done")
                   .run(event("wlan0.sta1", "add") + "; " + event("wlan0.1", "add") + "; " +
                        event("wlan1.sta1", "add"))
                   .run(kState)
                   .run(event("wlan0.sta1", "remove"))
                   .run(kState)
                   .exec();
    ASSERT_EQ(r.commands.size(), 5u);
    EXPECT_EQ(r.commands[2].out,
              "wlan0.sta1: UP br1 5 1 20\n"
              "wlan0.1:\n"
              "wlan1.sta1: UP\n");
    EXPECT_EQ(r.commands[4].out,
              "wlan0.sta1:\n"
              "wlan0.1:\n"
              "wlan1.sta1: UP\n");
    EXPECT_EQ(r.stub_calls("ifconfig"), std::vector<std::string>{});
}

}  // namespace
