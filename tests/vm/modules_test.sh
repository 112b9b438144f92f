# The firewall's module step on a kernel with loadable modules (Debian's): the first
# `service firewall start` asks the loader once for each name that has a module for this kernel
# (a file, or a name modules.alias gives to one) and for no other; the second asks for none,
# every such module being loaded by then. The time of both is printed.
. "$VM_SRC/tools/vm/lib.sh"
. "$VM_SRC/tests/vm/gateway.sh"
set -u
echo "== the firewall's module step on Debian's kernel"
module_loader
LOADER_LOG=/harness/out/insmod.log

loaded() { cut -d' ' -f1 /proc/modules | sort; }
# The kernel treats "-" and "_" in module names alike.
key() { echo "$1" | tr - _; }
# The module a name loads on this kernel; nothing for a name built in or absent.
module_of() {
    # shellcheck disable=SC2046  # "insmod PATH" or "builtin NAME" as words
    set -- $(modprobe --show-depends "$1" 2>/dev/null | tail -n 1)
    [ "${1:-}" != insmod ] || key "$(basename "$2" .ko)"
}

loaded >/tmp/loaded0
t0=$(now_ms)
service firewall start >/tmp/start1.log 2>&1
t1=$(now_ms)
sort "$LOADER_LOG" >/tmp/asked1
: >"$LOADER_LOG"
t2=$(now_ms)
service firewall start >/tmp/start2.log 2>&1
t3=$(now_ms)
sort "$LOADER_LOG" >/tmp/asked2
loaded >/tmp/loaded

# The firewall's own module list, as its source names it.
sed -n '/FW_MODULES =/,/;/{/FW_MODULES/d;p}' "$VM_SRC/firewall/firewall.cpp" | tr -d '";' |
    tr ' ' '\n' | grep . | sort -u >/tmp/list

why=""
[ -z "$(uniq -d /tmp/asked1)" ] || why="asked more than once: $(uniq -d /tmp/asked1 | tr '\n' ' ')"
check "the first start asks the loader at most once for each name" "$why"

wasted=""
while read -r name; do
    [ -n "$(module_of "$name")" ] || wasted="$wasted $name"
done </tmp/asked1
check "it asks for no name without a module for this kernel" "${wasted:+asked:$wasted}"

unasked="" missing="" none="" aliases=""
while read -r name; do
    module=$(module_of "$name")
    if [ -z "$module" ]; then
        none="$none $name"
        continue
    fi
    [ "$module" = "$(key "$name")" ] || aliases="$aliases $name($module)"
    grep -qx "$module" /tmp/loaded0 || grep -qx "$name" /tmp/asked1 || unasked="$unasked $name"
    grep -qx "$module" /tmp/loaded || missing="$missing $name"
done </tmp/list
check "it asks for each name of the list whose module was not loaded" "${unasked:+not asked:$unasked}"
check "every module of the list that the kernel has is loaded after the first start" \
    "${missing:+not loaded:$missing}"
check "the second start asks for none" "$(tr '\n' ' ' </tmp/asked2)"
echo "  note  $(wc -l </tmp/list) names; without a module for this kernel (built in or absent):${none:- none};" \
     "names of another module:${aliases:- none}"
rules=/tmp/.ipt
[ ! -e /tmp/.ipt.load ] || rules=/tmp/.ipt.load
t4=$(now_ms)
iptables-restore "$rules"
t5=$(now_ms)
echo "  time  service firewall start: first $((t1 - t0)) ms ($(wc -l </tmp/asked1) loader calls)," \
     "second $((t3 - t2)) ms ($(wc -l </tmp/asked2) loader calls); iptables-restore of its rules alone $((t5 - t4)) ms"

finish
