# The firewall's rules on a kernel with loadable modules (Debian's), at the first start of a
# router that has loaded none yet: a rule set using every kind of rule loads with only the lines
# left out whose extension this kernel really lacks (each logged), every other line in the kernel.
. "$VM_SRC/tools/vm/lib.sh"
. "$VM_SRC/tests/vm/gateway.sh"
set -u
echo "== the firewall's extensions on Debian's kernel"
module_loader
service firewall start >/tmp/start.log 2>&1

# Extensions the rule file names: the word after -m or -j, less chains and built-in verdicts.
chains=$(sed -n 's/^:\([^ ]*\) .*/\1/p' /tmp/.ipt | sort -u)
used=$(grep '^-[AI] ' /tmp/.ipt | tr ' ' '\n' | sed -n '/^-[mj]$/{n;p}' | sort -u |
    grep -vx -e ACCEPT -e DROP -e RETURN -e QUEUE $(printf -- '-e %s ' $chains))
has_extension() {
    grep -qx "$1" /proc/net/ip_tables_matches /proc/net/ip_tables_targets && return 0
    modprobe -q "xt_$1" 2>/dev/null || modprobe -q "ipt_$1" 2>/dev/null
    grep -qx "$1" /proc/net/ip_tables_matches /proc/net/ip_tables_targets
}
lacking=""
for e in $used; do has_extension "$e" || lacking="$lacking $e"; done
left=$(sed -n 's/^[^ ]* firewall\(\[[0-9]*\]\)\{0,1\}: rule left out (kernel lacks \(.*\)): .*/\2/p' /harness/out/syslog | sort -u | tr '\n' ' ')
left_lines=$(sed -n 's/^[^ ]* firewall\(\[[0-9]*\]\)\{0,1\}: rule left out (\(.*\)): \(.*\)$/\3/p' /harness/out/syslog)
echo "  note  the rules name $(echo $used | wc -w) extensions; this kernel lacks:${lacking:- none}"
wrong="" unleft=""
for e in $left; do
    case " $lacking " in *" $e "*) ;; *) wrong="$wrong $e($(grep -c "rule left out (kernel lacks $e)" /harness/out/syslog))" ;; esac
done
for e in $lacking; do
    case " $left " in *" $e "*) ;; *) unleft="$unleft $e" ;; esac
done
why=""
[ -z "$wrong" ] || why="left out although the kernel has the extension, name(lines):$wrong"
[ -z "$unleft" ] || why="${why:+$why; }not left out although the kernel lacks it:$unleft"
check "the lines left out are those whose extension this kernel lacks" "$why"
refused=$(sed -n 's/^[^ ]* firewall\(\[[0-9]*\]\)\{0,1\}: rule left out (kernel refused it): //p' /harness/out/syslog)
check "no line was refused by the kernel" "${refused:+refused: $refused}"
written=$(grep -c '^-[AI] ' /tmp/.ipt)
dropped=$(printf '%s\n' "$left_lines" | grep -c '^-[AI] ')
in_kernel=$(for t in mangle nat filter; do iptables-save -t "$t"; done | grep -c '^-A ')
expect "every other line of the rule file is in the kernel ($written written)" "$in_kernel" $((written - dropped))
expect "the router forwards" "$(cat /proc/sys/net/ipv4/ip_forward)" 1
finish
