#!/bin/sh
# The test machine's runner (tools/vm/run.sh) and builder (machine.sh), from this machine: the
# script's output and status come back; a script that hangs, a machine that does not boot in
# time or restarts, a runner that is stopped or killed and a kernel package that cannot be fetched
# end with a clear message and a non-zero status and leave no QEMU running; two runs at once keep
# to themselves; the machine is made again when what it is made of changes. The scripts booted
# here run no firmware.
#   runner_test.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
run=$src/tools/vm/run.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# This test's runs only, so that what is left running is this test's to see.
export VM_RUNS="$tmp/runs"

passed=0
failed=0
check() {
    if [ -z "$2" ]; then
        printf '  pass  %s\n' "$1"
        passed=$((passed + 1))
    else
        printf '  FAIL  %s: %s\n' "$1" "$2"
        failed=$((failed + 1))
    fi
}
# The QEMU processes of this test's runs.
left_running() { pgrep -f -- "$VM_RUNS/" | tr '\n' ' '; }
# vm OUT ERR [OPTION]... SCRIPT...: runs the runner, prints its exit status.
vm() {
    o=$1 e=$2
    shift 2
    "$run" --build "$build" "$@" >"$o" 2>"$e"
    echo $?
}
script() {  # script NAME TEXT
    printf '%s\n' "$2" >"$tmp/$1.sh"
    echo "$tmp/$1.sh"
}

# ---- output and status ----
s=$(script status 'echo "out $*"; echo err >&2; uname -r; cat /proc/sys/kernel/hostname; exit 3')
status=$(vm "$tmp/o" "$tmp/e" -- "$s" a "b c")
why=""
[ "$status" = 3 ] || why="status $status"
[ -n "$why" ] || [ "$(cat "$tmp/o")" = "out a b c
$(cat "$build/vm/machine/RELEASE")
vm" ] || why="stdout '$(cat "$tmp/o")'"
[ -n "$why" ] || grep -qx err "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
kept=$(sed -n 's/.*output are kept in \(.*\)$/\1/p' "$tmp/e")
[ -n "$why" ] || [ -f "$kept/console.log" ] || why="no console log kept: $(cat "$tmp/e")"
check "the script's output, arguments and status come back; the kernel is the package's; a failure keeps the console log" "$why"

# ---- a script that hangs ----
s=$(script hang 'echo started; sleep 600')
t0=$(date +%s)
status=$(vm "$tmp/o" "$tmp/e" --timeout 3 -- "$s")
took=$(($(date +%s) - t0))
why=""
[ "$status" = 124 ] || why="status $status"
[ -n "$why" ] || grep -q "did not finish within 3 s" "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
[ -n "$why" ] || [ "$(cat "$tmp/o")" = started ] || why="stdout '$(cat "$tmp/o")'"
[ -n "$why" ] || [ "$took" -lt 90 ] || why="took $took s"
[ -n "$why" ] || [ -z "$(left_running)" ] || why="still running: $(left_running)"
check "a script that hangs ends at its time limit with status 124 and what it printed" "$why"

# ---- a machine that does not boot in time ----
s=$(script never 'echo reached')
status=$(vm "$tmp/o" "$tmp/e" --boot-timeout 1 -- "$s")
why=""
[ "$status" = 124 ] || why="status $status"
[ -n "$why" ] || grep -q "did not reach the script within 1 s" "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
[ -n "$why" ] || [ ! -s "$tmp/o" ] || why="stdout '$(cat "$tmp/o")'"
[ -n "$why" ] || [ -z "$(left_running)" ] || why="still running: $(left_running)"
check "a machine that does not reach the script within the boot limit is stopped with status 124" "$why"

# ---- a machine that restarts under the script (as a reboot of the firmware's would) ----
s=$(script reboot 'echo going; echo b >/proc/sysrq-trigger; sleep 60')
status=$(vm "$tmp/o" "$tmp/e" -- "$s")
why=""
[ "$status" = 125 ] || why="status $status"
[ -n "$why" ] || grep -q "the machine stopped before the script ended" "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
[ -n "$why" ] || [ -z "$(left_running)" ] || why="still running: $(left_running)"
check "a machine that restarts before the script ends gives status 125 and says so" "$why"

# ---- the runner stopped, or killed, while the machine runs ----
s=$(script long 'sleep 600')
for sig in TERM KILL; do
    "$run" --build "$build" -- "$s" >"$tmp/o" 2>"$tmp/e" &
    runner=$!
    i=0
    until [ -n "$(left_running)" ] || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
    started=$(left_running)
    sleep 1
    kill -s "$sig" "$runner"
    wait "$runner" 2>/dev/null
    i=0
    while [ -n "$(left_running)" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    why=""
    [ -n "$started" ] || why="no machine started"
    [ -n "$why" ] || [ -z "$(left_running)" ] || why="still running: $(left_running)"
    check "a runner ended by SIG$sig takes its machine with it" "$why"
done
rm -rf "$VM_RUNS"  # what the killed runner could not remove

# ---- two runs at once ----
s=$(script mine 'echo "$1" >/tmp/mark; sleep 2; echo "$1" >/harness/out/"$1"; ls /harness/out; cat /tmp/mark')
"$run" --build "$build" --out "$tmp/out1" -- "$s" one >"$tmp/o1" 2>"$tmp/e1" &
first=$!
"$run" --build "$build" --out "$tmp/out2" -- "$s" two >"$tmp/o2" 2>"$tmp/e2" &
second=$!
wait "$first"
s1=$?
wait "$second"
s2=$?
why=""
[ "$s1" = 0 ] && [ "$s2" = 0 ] || why="status $s1 and $s2: $(cat "$tmp/e1" "$tmp/e2")"
[ -n "$why" ] || [ "$(tr '\n' ' ' <"$tmp/o1")" = "one syslog one " ] || why="first printed '$(cat "$tmp/o1")'"
[ -n "$why" ] || [ "$(tr '\n' ' ' <"$tmp/o2")" = "syslog two two " ] || why="second printed '$(cat "$tmp/o2")'"
[ -n "$why" ] || [ "$(ls "$tmp/out1" | tr '\n' ' ')" = "one syslog " ] || why="first's out: $(ls "$tmp/out1")"
[ -n "$why" ] || [ "$(ls "$tmp/out2" | tr '\n' ' ')" = "syslog two " ] || why="second's out: $(ls "$tmp/out2")"
[ -n "$why" ] || [ -z "$(ls "$VM_RUNS")" ] || why="run folders left: $(ls "$VM_RUNS")"
check "two runs at once share no state and leave no run folder" "$why"

# ---- a kernel package that cannot be fetched ----
# A build folder without a machine, and apt sent to a proxy that refuses: as without a network.
printf 'Acquire::http::Proxy "http://127.0.0.1:9";\nAcquire::https::Proxy "http://127.0.0.1:9";\nAcquire::Retries "0";\n' \
    >"$tmp/apt.conf"
mkdir "$tmp/build"
t0=$(date +%s)
APT_CONFIG=$tmp/apt.conf "$run" --build "$tmp/build" -- "$s" >"$tmp/o" 2>"$tmp/e"
status=$?
took=$(($(date +%s) - t0))
why=""
[ "$status" = 125 ] || why="status $status"
[ -n "$why" ] || grep -q "vm: cannot fetch the kernel package linux-image-" "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
[ -n "$why" ] || grep -q "run.sh: the test machine could not be built" "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
[ -n "$why" ] || [ "$took" -lt 120 ] || why="took $took s"
[ -n "$why" ] || [ ! -e "$tmp/build/vm/machine" ] || why="a machine was left in $tmp/build/vm"
check "a kernel package that cannot be fetched: a clear message, status 125, no machine" "$why"

# ---- the machine is made again when the first process or the kernel package changes ----
# A copy of this build's machine (its files linked, each replaced before it is changed).
mkdir -p "$tmp/copy/vm"
cp -al "$build/vm/machine" "$tmp/copy/vm/machine"
copy=$tmp/copy/vm/machine
rm -f "$copy/RECIPE"
echo stale >"$copy/RECIPE"
APT_CONFIG=$tmp/apt.conf "$src/tools/vm/machine.sh" "$tmp/copy" >"$tmp/o" 2>"$tmp/e"
status=$?
why=""
[ "$status" = 0 ] || why="status $status: $(cat "$tmp/e")"
[ -n "$why" ] || ! grep -q fetching "$tmp/e" || why="fetched the package again: $(cat "$tmp/e")"
[ -n "$why" ] || [ "$(cat "$copy/RECIPE")" = "$(cat "$build/vm/machine/RECIPE")" ] || why="recipe $(cat "$copy/RECIPE")"
[ -n "$why" ] || [ -s "$copy/initramfs.cpio" ] || why="no initramfs"
check "a changed first process makes the initramfs again, from the package already unpacked" "$why"
# As after an apt-get update that brought another version: the package lists are newer.
rm -f "$copy/PACKAGE"
echo "linux-image-0.0-amd64 0" >"$copy/PACKAGE"
touch -d @0 "$copy/PACKAGE"
APT_CONFIG=$tmp/apt.conf "$src/tools/vm/machine.sh" "$tmp/copy" >"$tmp/o" 2>"$tmp/e"
status=$?
why=""
[ "$status" = 1 ] || why="status $status"
[ -n "$why" ] || grep -q "vm: fetching $(cat "$build/vm/machine/PACKAGE")" "$tmp/e" || why="stderr '$(cat "$tmp/e")'"
check "another kernel package version is fetched anew (here refused: no network)" "$why"

printf '%s passed, %s failed\n' "$passed" "$failed"
[ "$failed" -eq 0 ]
