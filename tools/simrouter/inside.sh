#!/bin/sh
# The simulated router, run inside the sandbox by tools/router.sh and by the scenario test of the
# first boot. Three hosts:
#   router      the sandbox's own network namespace: CPU port eth0, LAN switch port vlan1, WAN
#               port vlan2, the generic board, an empty settings store;
#   ISP         namespace "isp" behind vlan2: dnsmasq (DHCP and DNS of the WAN) and a web server
#               www.isp.example at 198.51.100.80;
#   LAN client  namespace "lan" behind vlan1: busybox udhcpc, wget and a web server of its own.
# The router boots as the firmware's init would, then every check runs and the report is printed.
# Exit status 0 only when every check passed.
#
#   inside.sh [shell]    with "shell": an interactive shell in the router after the report
#
# SIMROUTER_PORTS may name a file that wires the router's ports another way (the test machine's
# kernel has 802.1Q): it defines make_ports, run in place of the veth ports below, and
# port_checks, run after the other checks.
#
# Logs go to /harness/out/simrouter (outside /tmp and /dev, which the boot remounts).
set -u
mode=${1:-report}

OUT=/harness/out/simrouter
LOG=$OUT/boot.log
ISP=/run/isp
LANC=/run/lan
WEB_NAME=www.isp.example
WEB_ADDR=198.51.100.80
ISP_ADDR=203.0.113.1
FORWARD_PORT=8080
mkdir -p "$OUT" "$ISP/www/cgi-bin" "$LANC/www/cgi-bin"
: >"$LOG"
: >"$OUT/checks"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
say() { printf '%s\n' "$*" >>"$LOG"; }

# Runs a shell condition every 0.1 s for up to $1 seconds; true once it holds.
await() {
    limit=$(($1 * 10)); shift
    i=0
    until eval "$*"; do
        i=$((i + 1))
        [ "$i" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

passed=0
failed=0
# check TEXT WHY: passed when WHY, the reason it failed, is empty.
check() {
    if [ -z "$2" ]; then
        printf '  pass  %s\n' "$1" >>"$OUT/checks"
        passed=$((passed + 1))
    else
        printf '  FAIL  %s: %s\n' "$1" "$2" >>"$OUT/checks"
        failed=$((failed + 1))
    fi
}

in_lan() { ip netns exec lan "$@"; }
in_isp() { ip netns exec isp "$@"; }

# ---- the image and the hosts -------------------------------------------------------------------

# The generic board: no radios, no flash partitions, no LEDs or GPIO lines; a small router's memory.
cat >/etc/board <<'EOF'
brand=0
radios=0
cpu_cores=1
mem_total=134217728
mem_free=100663296
EOF
# The firmware's DHCP client is busybox's.
ln -sf /bin/busybox /usr/sbin/udhcpc
# A first boot: no settings anywhere, not even a persistent copy.
rm -rf /etc/nvram /tmp/nvram

# A web page that says who served it and whom it saw asking.
web_root() {  # web_root DIR NAME
    printf '<html><body>%s</body></html>\n' "$2" >"$1/index.html"
    printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\n%s; request from %%s\\n" "$REMOTE_ADDR"\n' \
        "$2" >"$1/cgi-bin/who"
    chmod 755 "$1/cgi-bin/who"
}

make_hosts() {
    if [ -n "${SIMROUTER_PORTS:-}" ]; then
        make_ports
    else
        # The router's ports. The CPU port's far end stays here, unused: the kernel has no switch.
        ip link add eth0 address 02:00:00:00:00:10 type veth peer name eth0-switch
        ip link set eth0-switch up
        ip netns add isp
        ip netns add lan
        ip link add vlan2 type veth peer name eth0 netns isp
        ip link add vlan1 type veth peer name eth0 netns lan
    fi
    ip -n lan link set lo up
    ip -n lan link set eth0 address 02:00:00:00:01:64

    # The ISP: its access network on the WAN port, the web server on an address of its own.
    ip -n isp link set lo up
    ip -n isp link set eth0 up
    ip -n isp addr add "$ISP_ADDR/24" dev eth0
    ip -n isp addr add "$WEB_ADDR/32" dev lo
    cat >"$ISP/dnsmasq.conf" <<EOF
interface=eth0
bind-interfaces
no-resolv
no-hosts
no-poll
dhcp-authoritative
no-ping
dhcp-range=203.0.113.100,203.0.113.199,255.255.255.0,10m
dhcp-option=option:router,$ISP_ADDR
dhcp-option=option:dns-server,$ISP_ADDR
dhcp-option=option:domain-name,isp.example
host-record=$WEB_NAME,$WEB_ADDR
dhcp-leasefile=$ISP/leases
pid-file=$ISP/dnsmasq.pid
log-facility=$ISP/dnsmasq.log
EOF
    # Under a name of its own: the router stops its dnsmasq by name, and must not stop the ISP's.
    ln -sf /usr/sbin/dnsmasq "$ISP/dnsmasq-isp"
    in_isp "$ISP/dnsmasq-isp" -C "$ISP/dnsmasq.conf" -u root -g root
    web_root "$ISP/www" "ISP web server"
    in_isp busybox httpd -p "$WEB_ADDR:80" -h "$ISP/www"

    # The LAN client's web server, for the port forward; its lease comes after the boot.
    web_root "$LANC/www" "LAN client web server"
    in_lan busybox httpd -p 0.0.0.0:80 -h "$LANC/www"
}

# ---- the boot ----------------------------------------------------------------------------------

boot_steps=""
boot_failed=""
boot() {
    start=$(now_ms)
    for step in devinit sysinit post_sysinit init_start; do
        say "== service $step start"
        t0=$(now_ms)
        # A step that hangs is a failed step, and the report still comes.
        timeout 60 service "$step" start >>"$LOG" 2>&1
        rc=$?
        t1=$(now_ms)
        say "== exit $rc, $((t1 - t0)) ms"
        boot_steps="$boot_steps $step $((t1 - t0)) ms,"
        [ "$rc" -eq 0 ] || boot_failed="$boot_failed $step (exit $rc)"
    done
    boot_ms=$(($(now_ms) - start))
    boot_end=$(now_ms)
}

# ---- the checks --------------------------------------------------------------------------------

setting() { nvram get "$1" 2>/dev/null; }

# Prints the value after NAME= in the lease record of the LAN client.
lease_field() { sed -n "s/^$1=//p" "$LANC/lease" 2>/dev/null; }

# The LAN client's DHCP script: configures its port and records the lease.
cat >"$LANC/udhcpc.script" <<EOF
#!/bin/sh
[ "\$1" = bound ] || exit 0
ip addr add "\$ip/\$mask" dev "\$interface"
ip route add default via "\$router" dev "\$interface"
mkdir -p /etc/netns/lan
for d in \$dns; do echo "nameserver \$d"; done >/etc/netns/lan/resolv.conf
printf 'ip=%s\nmask=%s\nrouter=%s\ndns=%s\nlease=%s\n' "\$ip" "\$mask" "\$router" "\$dns" "\$lease" >$LANC/lease
EOF
chmod 755 "$LANC/udhcpc.script"

# fetch NAMESPACE URL: the page's text, or nothing when no answer came within 3 s.
fetch() { ip netns exec "$1" timeout 3 busybox wget -q -O - "$2" 2>>"$LOG"; }

run_checks() {
    # 1. The boot.
    why=""
    [ -z "$boot_failed" ] || why="failed:$boot_failed"
    [ -n "$why" ] || [ "$(setting sysup)" = 1 ] || why="sysup is not 1"
    [ -n "$why" ] || [ -n "$(setting lan_ipaddr)" ] || why="no factory defaults (lan_ipaddr is empty)"
    check "boots from an empty store: devinit, sysinit, post_sysinit, init_start" "$why"

    # 2. The WAN lease from the ISP.
    await 20 '[ "$(setting wanup)" = 1 ] && [ -n "$(setting wan_ipaddr)" ] && [ "$(setting wan_ipaddr)" != 0.0.0.0 ]'
    wan_up_ms=$(($(now_ms) - boot_end))
    wan_ip=$(setting wan_ipaddr)
    why=""
    [ "$(setting wanup)" = 1 ] || why="wanup is '$(setting wanup)' after 20 s"
    case "$wan_ip" in 203.0.113.*) ;; *) [ -n "$why" ] || why="wan_ipaddr is '$wan_ip'" ;; esac
    [ -n "$why" ] || ip -4 -o addr show dev vlan2 | grep -q " $wan_ip/" || why="$wan_ip is not on vlan2"
    [ -n "$why" ] || grep -q " $wan_ip " "$ISP/leases" 2>/dev/null || why="the ISP has no lease of $wan_ip"
    check "WAN: lease from the ISP's DHCP server on vlan2" "$why"

    # 3. The LAN client's lease from the router.
    lan_ip=$(setting lan_ipaddr)
    t0=$(now_ms)
    in_lan ip link set eth0 up
    in_lan busybox udhcpc -f -q -n -t 10 -T 1 -A 1 -i eth0 -s "$LANC/udhcpc.script" >>"$LOG" 2>&1
    lan_lease_ms=$(($(now_ms) - t0))
    client_ip=$(lease_field ip)
    why=""
    [ -n "$client_ip" ] || why="no lease within 10 tries"
    [ -n "$why" ] || [ "$(lease_field router)" = "$lan_ip" ] || why="gateway $(lease_field router), not the router's $lan_ip"
    [ -n "$why" ] || [ "$(lease_field dns)" = "$lan_ip" ] || why="DNS server $(lease_field dns), not the router's $lan_ip"
    check "LAN: the client got a lease from the router" "$why"

    # 4. A name of the ISP's, resolved through the router.
    answer=""
    [ -z "$client_ip" ] || answer=$(in_lan busybox nslookup -type=a "$WEB_NAME" "$lan_ip" 2>>"$LOG" |
        sed -n '/^Name:/,$ s/^Address:[[:space:]]*//p' | head -n 1)
    why=""
    [ "$answer" = "$WEB_ADDR" ] || why="the router answered '${answer:-nothing}'"
    check "DNS: the client resolved $WEB_NAME through the router" "$why"

    # 5. The ISP's page, by name, through NAT: the ISP sees the router's WAN address.
    page=""
    [ -z "$client_ip" ] || page=$(fetch lan "http://$WEB_NAME/cgi-bin/who")
    why=""
    case "$page" in
        "ISP web server; request from $wan_ip") ;;
        "") why="no answer" ;;
        *) why="the page says '$page'" ;;
    esac
    check "NAT: the client fetched http://$WEB_NAME/ and the ISP saw the router's address" "$why"

    # 6. and 7. A web server on the LAN client: out of the ISP's reach until a port forward is set.
    url="http://$wan_ip:$FORWARD_PORT/cgi-bin/who"
    page=$(fetch isp "$url")
    why=""
    [ -z "$page" ] || why="the ISP got '$page'"
    [ -n "$client_ip" ] || why="the client has no address"
    [ -n "$wan_ip" ] || why="the router has no WAN address"
    # Closed by the router, not by a server that is down.
    [ -n "$why" ] || [ -n "$(fetch lan http://127.0.0.1/cgi-bin/who)" ] || why="the client's web server does not answer"
    check "port forward: the client's web server is closed to the ISP without one" "$why"

    forward="web:on:tcp:$FORWARD_PORT>$client_ip:80"
    nvram set "forward_spec=$forward" >>"$LOG" 2>&1
    service firewall start >>"$LOG" 2>&1
    page=$(fetch isp "$url")
    why=""
    case "$page" in
        "LAN client web server; request from $ISP_ADDR") ;;
        "") why="no answer" ;;
        *) why="the ISP got '$page'" ;;
    esac
    check "port forward: after nvram set forward_spec=$forward and service firewall start, the ISP reaches it" "$why"
    [ -z "${SIMROUTER_PORTS:-}" ] || port_checks
}

# ---- the report --------------------------------------------------------------------------------

interfaces() {
    ip -br link show | while read -r name state _; do
        name=${name%@*}
        case "$name" in lo | eth0-switch) continue ;; esac
        addrs=$(ip -4 -o addr show dev "$name" | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $4 }')
        master=$(ip -o link show dev "$name" | sed -n 's/.* master \([^ ]*\) .*/\1/p')
        printf '  %-8s %-8s %s%s\n' "$name" "$state" "${addrs:--}" "${master:+ (port of $master)}"
    done
}

rules() {
    iptables-save 2>/dev/null | awk '
        /^\*/ { t = substr($0, 2); order[++n] = t; count[t] = 0 }
        /^-A/ { count[t]++ }
        END { for (i = 1; i <= n; i++) printf "%s%s %d", (i > 1 ? ", " : ""), order[i], count[order[i]];
              if (n == 0) printf "none loaded" }'
    v6=$(ip6tables-save 2>/dev/null | grep -c '^-A')
    printf '; IPv6 %s\n' "$v6"
    # The firewall logs each line the running kernel cannot take, at every start: count them once.
    left=$(sed -n 's/^[^ ]* firewall\(\[[0-9]*\]\)\{0,1\}: rule left out (\(.*\)): \(.*\)$/\2|\3/p' /harness/out/syslog 2>/dev/null | sort -u)
    if [ -n "$left" ]; then
        n=$(printf '%s\n' "$left" | wc -l)
        why=$(printf '%s\n' "$left" | cut -d'|' -f1 | sed 's/^kernel lacks //' | sort -u | tr '\n' ' ')
        printf '  left out, this kernel lacks them: %d (%s)\n' "$n" "${why% }"
    else
        printf '  left out: none\n'
    fi
}

# Processes that run on their own (their parent is the sandbox's init), by host.
daemons() {
    isp_ns=$(stat -L -c %i /run/netns/isp 2>/dev/null)
    lan_ns=$(stat -L -c %i /run/netns/lan 2>/dev/null)
    router="" isp="" lan=""
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" != 1 ] && [ "$pid" != "$$" ] || continue
        stat=$(cat "$dir/stat" 2>/dev/null) || continue
        set -- ${stat##*) }
        [ "$2" = 1 ] || continue
        name=$(cat "$dir/comm" 2>/dev/null) || continue
        case "$name" in sh | bash | dash | script | sleep) continue ;; esac
        if [ "$name" = busybox ]; then
            name=$(tr '\0' ' ' <"$dir/cmdline" | cut -d' ' -f2)
        fi
        ns=$(stat -L -c %i "$dir/ns/net" 2>/dev/null)
        if [ "$ns" = "$isp_ns" ]; then isp="$isp $name"
        elif [ "$ns" = "$lan_ns" ]; then lan="$lan $name"
        else router="$router $name"; fi
    done
    printf '  router:     %s\n  ISP:        %s\n  LAN client: %s\n' "${router# }" "${isp# }" "${lan# }"
    absent=$(awk '$1 !~ /^!/ { print $1 }' /harness/out/stubs.log 2>/dev/null | sort -u | tr '\n' ' ')
    [ -z "$absent" ] || printf '  called, not on this image: %s\n' "${absent% }"
}

report() {
    wan_mask=$(setting wan_netmask)
    cat <<EOF
Simulated router: first boot from an empty settings store

Router interfaces
$(interfaces)

WAN lease         ${wan_ip:-none}${wan_ip:+/$wan_mask, gateway $(setting wan_gateway), DNS $(setting wan_get_dns), lease $(setting wan_lease) s, domain $(setting wan_get_domain)}
LAN client lease  ${client_ip:-none}${client_ip:+/$(lease_field mask), gateway $(lease_field router), DNS $(lease_field dns), lease $(lease_field lease) s}

Firewall rules    $(rules)

Daemons running
$(daemons)

Checks
$(cat "$OUT/checks")
$passed passed, $failed failed

Boot time         $boot_ms ms (${boot_steps# }${boot_steps:+ }WAN up $wan_up_ms ms after it; the LAN client's lease took $lan_lease_ms ms)
EOF
}

# ---- main --------------------------------------------------------------------------------------

[ -z "${SIMROUTER_PORTS:-}" ] || . "$SIMROUTER_PORTS"

# Not in a condition, where the shell would ignore -e. Nothing before the shell reads the terminal.
(set -e; make_hosts) </dev/null >>"$LOG" 2>&1
if [ $? -ne 0 ]; then
    echo "simrouter: could not make the ISP and LAN client hosts; see $LOG" >&2
    tail -n 5 "$LOG" >&2
    exit 2
fi
boot </dev/null
run_checks </dev/null
report </dev/null | tee "$OUT/report"
status=0
[ "$failed" -eq 0 ] || status=1

[ "$mode" = shell ] || exit "$status"

cat <<'EOF'

A shell in the router: run service and nvram as the firmware would, e.g.
  nvram show        service firewall start        iptables-save -c
  ip netns exec lan busybox wget -O - http://www.isp.example/    (the LAN client)
  ip netns exec isp sh                                           (the ISP host)
Everything ends when this shell exits.
EOF
export PS1='router# '
shell=/bin/sh
[ -x /bin/bash ] && shell="/bin/bash --norc --noprofile"
# A terminal of the router's own, so that job control and ^C stay inside it.
if [ -t 0 ] && [ -t 1 ]; then
    exec script -q -e -c "$shell -i" /dev/null
fi
exec $shell
