# Helpers for the cases that run inside the test machine (tools/vm/run.sh); a case sources it:
#   . "$VM_SRC/tools/vm/lib.sh"
# Each check prints one line, "  pass  TEXT" or "  FAIL  TEXT: WHY"; `finish` prints the count
# and ends the case with status 0 only when every check passed. The machine is the case's own:
# it runs as root of it, with the firmware installed at / and nothing of the host reachable.

passed=0
failed=0
# check TEXT WHY: passes when WHY, the reason it failed, is empty.
check() {
    if [ -z "$2" ]; then
        printf '  pass  %s\n' "$1"
        passed=$((passed + 1))
    else
        printf '  FAIL  %s: %s\n' "$1" "$2"
        failed=$((failed + 1))
    fi
}

# expect TEXT GOT WANT: passes when GOT is WANT (both shown when not).
expect() {
    if [ "$2" = "$3" ]; then check "$1" ""; else check "$1" "got '$2', want '$3'"; fi
}

finish() {
    printf '%s passed, %s failed\n' "$passed" "$failed"
    [ "$failed" -eq 0 ]
    exit
}

# Runs a shell condition every 0.1 s for up to $1 seconds; true once it holds.
await() {
    limit=$(($1 * 10))
    shift
    i=0
    until eval "$*"; do
        i=$((i + 1))
        [ "$i" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Recording stubs first on PATH for programs that must not run here (the sandbox's stub; its
# log is /harness/out/stubs.log, its exit status NAME.status in /harness/stub).
stub() {
    cp "$VM_BUILD/tests/stubs/stub" /harness/stubs/.stub 2>/dev/null || true
    for name; do
        ln -sf .stub "/harness/stubs/$name"
    done
}

# The firmware's module loader takes module names; Debian's insmod takes only files. The
# machine's insmod loads a name from this kernel's modules, with what it depends on, as modprobe
# does, and records each call in /harness/out/insmod.log.
module_loader() {
    rm -f /sbin/insmod
    cat >/sbin/insmod <<'EOF'
#!/bin/sh
echo "$*" >>/harness/out/insmod.log
exec /sbin/modprobe -q "$@"
EOF
    chmod 755 /sbin/insmod
    : >/harness/out/insmod.log
}

# Starts a packet capture on IF (in namespace NS, "" for this one) into FILE, one line per frame
# with its link-layer header, and returns once it is capturing; stop_capture ends it.
capture_pid=""
capture() {
    ns=$1 dev=$2 file=$3
    shift 3
    ${ns:+ip netns exec "$ns"} tcpdump -i "$dev" -e -nn -l -U "$@" >"$file" 2>"$file.err" &
    capture_pid=$!
    await 20 'grep -q "listening on" "$file.err"'
}
stop_capture() {
    [ -n "$capture_pid" ] || return 0
    sleep 0.3  # the last frames still on their way through the capture
    kill "$capture_pid" 2>/dev/null
    wait "$capture_pid" 2>/dev/null
    capture_pid=""
}
