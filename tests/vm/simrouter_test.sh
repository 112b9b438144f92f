# The simulated router booted in the test machine (tools/vm/simrouter.sh, as `tools/router.sh vm`
# runs it): every check of the sandbox's router passes on Debian's kernel too, and so does the
# check of the LAN port that is a VLAN of the CPU port on a trunk.
. "$VM_SRC/tools/vm/lib.sh"
echo "== the simulated router in the test machine, its ports VLANs on a trunk"
# Outside /tmp, which the router's boot mounts anew.
report=/harness/out/router.txt
sh "$VM_SRC/tools/vm/simrouter.sh" >"$report" 2>&1
status=$?
sed 's/^/    /' "$report"
[ "$status" -eq 0 ] || tail -n 20 /harness/out/simrouter/boot.log | sed 's/^/    boot.log: /'
expect "the router's exit status" "$status" 0
why=""
grep -qx "8 passed, 0 failed" "$report" || why="the report says '$(grep -x '[0-9]* passed, [0-9]* failed' "$report")'"
check "all eight checks ran and passed, the VLAN-tagged LAN port's among them" "$why"
finish
