# A gateway router with every kind of firewall rule the settings can ask for, for the cases of
# the firewall (sourced after lib.sh): its LAN bridge br0 with one port and its WAN port eth1,
# veths whose far ends wait unused in the namespace "far".
ip netns add far
ip link add br0 type bridge
ip link add eth0 type veth peer name p0 netns far
ip link add eth1 type veth peer name p1 netns far
ip link set eth0 master br0
for i in br0 eth0 eth1; do ip link set "$i" up; done
ip addr add 192.168.1.1/24 dev br0
ip addr add 203.0.113.2/24 dev eth1
for kv in wk_mode=gateway lan_ifname=br0 lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 \
    wan_proto=static wan_ifname=eth1 wan_ipaddr=203.0.113.2 wan_netmask=255.255.255.0 filter=on \
    ipv6_enable=0 sfe=0 block_wan=1 block_ident=1 block_snmp=1 dr_wan_rx=0 dr_lan_rx=0 \
    http_lanport=80 http_wanport=8443 sshd_port=22 log_enable=1 log_level=2 log_dropped=1 \
    log_accepted=1 log_rejected=1 block_portscan=1 block_tarpit=1 block_syncflood=1 \
    block_udpflood=1 block_pod=1 filter_invalid=1 limit_ssh=1 block_cookie=1 block_loopback=0 \
    remote_management=1 remote_ip_any=0 "remote_ip=198.51.100.10 20" dmz_enable=1 dmz_ipaddr=50 \
    "forward_port=games:on:both:27015:27030:60 old:off:tcp:81:81:192.168.1.61" \
    "forward_spec=web:on:tcp:8080>192.168.1.100:80 ssh:on:tcp:2222>192.168.1.100:22<198.51.100.0/24" \
    "forward_ip=srv:on:203.0.113.9:192.168.1.9" upnp_enable=1 "forward_port0=5000>192.168.1.70:5000:udp:on:x" \
    "port_trigger=irc:on:tcp:6660:6669:113:113" pptp_pass=0 filter_port=tcp:135:139; do
    nvram set "$kv"
done

