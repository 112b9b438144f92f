# The firewall's module step on a kernel with loadable modules (Debian's): the first
# `service firewall start` loads its modules, asking the loader once for each; the second asks
# only for the names the kernel does not list as loaded. The time of both is printed.
. "$VM_SRC/tools/vm/lib.sh"
. "$VM_SRC/tests/vm/gateway.sh"
set -u
echo "== the firewall's module step on Debian's kernel"
module_loader
LOADER_LOG=/harness/out/insmod.log

loaded() { cut -d' ' -f1 /proc/modules | sort; }
# The kernel treats "-" and "_" in module names alike.
key() { echo "$1" | tr - _; }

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

why=""
[ "$(wc -l </tmp/asked1)" -ge 30 ] || why="only $(wc -l </tmp/asked1) names: $(tr '\n' ' ' </tmp/asked1)"
[ -n "$why" ] || [ -z "$(uniq -d /tmp/asked1)" ] || why="asked more than once: $(uniq -d /tmp/asked1 | tr '\n' ' ')"
check "the first start asks the loader once for each module name" "$why"

# Every name the kernel has as a module file is loaded after it, by its own name or, for an
# alias (ipt_MASQUERADE), by the module's.
missing="" absent="" builtin="" aliases=""
while read -r name; do
    # shellcheck disable=SC2046  # "insmod PATH" or "builtin NAME" as words
    set -- $(modprobe --show-depends "$name" 2>/dev/null | tail -n 1)
    case ${1:-} in
        insmod)
            module=$(basename "$2" .ko)
            grep -qx "$(key "$module")" /tmp/loaded || missing="$missing $name"
            [ "$(key "$module")" = "$(key "$name")" ] || aliases="$aliases $name($module)" ;;
        builtin) builtin="$builtin $name" ;;
        *) absent="$absent $name" ;;
    esac
done </tmp/asked1
check "every module of the list that the kernel has is loaded after the first start" "${missing:+not loaded:$missing}"

# The second start asks for exactly the names that /proc/modules does not list.
: >/tmp/expected2
while read -r name; do
    grep -qx "$(key "$name")" /tmp/loaded || echo "$name" >>/tmp/expected2
done </tmp/asked1
why=""
cmp -s /tmp/asked2 /tmp/expected2 ||
    why="asked: $(tr '\n' ' ' </tmp/asked2); the names not loaded: $(tr '\n' ' ' </tmp/expected2)"
check "the second start skips every module already loaded" "$why"
echo "  note  still asked at every start, $(wc -l </tmp/asked2) names: absent from this kernel:$absent;" \
     "built in:${builtin:- none}; aliases of a loaded module:${aliases:- none}"
rules=/tmp/.ipt
[ ! -e /tmp/.ipt.load ] || rules=/tmp/.ipt.load
t4=$(now_ms)
iptables-restore "$rules"
t5=$(now_ms)
echo "  time  service firewall start: first $((t1 - t0)) ms ($(wc -l </tmp/asked1) loader calls)," \
     "second $((t3 - t2)) ms ($(wc -l </tmp/asked2) loader calls); iptables-restore of its rules alone $((t5 - t4)) ms"

finish
