#!/bin/sh
# Boots a whole simulated router on this machine, from an empty settings store, and checks it:
#
#   tools/router.sh            install what is missing, build, boot, check, print the report
#   tools/router.sh shell      the same, then an interactive shell inside the router
#   tools/router.sh vm [shell] the same in the test machine (tools/vm: Debian's kernel under
#                              QEMU), where the LAN and WAN ports are VLANs of the CPU port eth0
#                              on a trunk to a switch, made by the boot itself, and a check more
#                              sees the LAN's frames tagged on the trunk
#
# The router is the sandbox (tests/sandbox), with an ISP host and a LAN client in network
# namespaces of its own (tools/simrouter/inside.sh says what runs where). Nothing of it reaches
# this machine: when it ends, or is interrupted, the namespaces, interfaces and processes go with
# the sandbox and its state folder is removed; the logs of the last run stay in build/router-logs.
# Exit status: 0 when every check passed, 1 when one failed (or the router ended before its report),
# 2 for bad usage, 3 when this machine cannot isolate the router (what is missing is said; with
# "vm": the test machine could not be built or booted), 4 when the build failed. With "shell":
# the shell's exit status.
set -eu
cd "$(dirname "$0")/.."
src=$(pwd)
build=$src/build
logs=$build/router-logs

usage() {
    echo "usage: $0 [vm] [shell]"
    echo "  Boots a simulated router (ISP, router, LAN client) in the sandbox and prints a report;"
    echo "  with \"shell\", opens a shell inside the router afterwards; with \"vm\", in the test"
    echo "  machine (Debian's kernel under QEMU) with VLAN-tagged ports."
}
mode=report
machine=sandbox
[ "${1:-}" != vm ] || { machine=vm; shift; }
case "${1:-}" in
    "") ;;
    shell) mode=shell ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }

refuse() {
    echo "router.sh: cannot isolate the simulated router here: $*" >&2
    exit 3
}

# ---- can this machine isolate the router? ----

# The test machine is the isolation there; the sandbox's needs are checked only for the sandbox.
if [ "$machine" = sandbox ]; then
    [ "$(id -u)" -eq 0 ] || refuse "it must run as root (the sandbox maps ids 100000-165535 for the" \
        "router's own users and makes network namespaces); run: sudo $0${1:+ $1}"
    max=$(cat /proc/sys/user/max_user_namespaces 2>/dev/null || echo 0)
    [ "$max" -gt 0 ] || refuse "this kernel gives no user namespaces (user.max_user_namespaces is $max)"
    if ! why=$(unshare --user --map-root-user --mount --net --pid --uts --ipc --fork true 2>&1); then
        refuse "user, mount, network, pid, uts and ipc namespaces cannot be made ($why)"
    fi
    probe=$(mktemp -d)
    why=$(unshare --user --map-root-user --mount sh -c '
        mount -t tmpfs none "$1" && mkdir "$1/l" "$1/u" "$1/w" "$1/m" &&
        mount -t overlay overlay -o "lowerdir=$1/l,upperdir=$1/u,workdir=$1/w,userxattr" "$1/m"' sh "$probe" 2>&1) ||
        { rmdir "$probe"; refuse "overlayfs cannot be mounted inside a user namespace ($why)"; }
    rmdir "$probe"
fi

# ---- install, build, stage ----

tools/setup.sh
mkdir -p "$build"
echo "router.sh: building (log: build/router-build.log)" >&2
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON &&
       cmake --build "$build" -j "$(nproc)" --target service nvram platform_commands sandbox stub &&
       cmake --install "$build" --prefix "$build/stage" --component firmware; } >"$build/router-build.log" 2>&1; then
    tail -n 20 "$build/router-build.log" >&2
    echo "router.sh: the build failed (whole log: build/router-build.log)" >&2
    exit 4
fi

# ---- in the test machine ----

if [ "$machine" = vm ]; then
    # The machine's /harness/out becomes the logs; the runner keeps the console log of a failure.
    rm -rf "$logs"
    if [ "$mode" = shell ]; then
        set -- --console --timeout 0
    else
        set -- --timeout 300
    fi
    status=0
    tools/vm/run.sh --build "$build" --stage "$build/stage" --out "$logs" "$@" -- \
        tools/vm/simrouter.sh "$mode" || status=$?
    [ "$mode" = shell ] || echo "logs of this run: build/router-logs (simrouter/boot.log, syslog, stubs.log)" >&2
    [ "$mode" != shell ] || exit "$status"
    [ -f "$logs/simrouter/report" ] && exit "$status"
    case $status in
        124) echo "router.sh: the router did not finish in the test machine within its time" >&2 ;;
        125) echo "router.sh: the test machine could not be built or booted (its reason is above)" >&2; exit 3 ;;
        *) echo "router.sh: the router ended with status $status before its report (logs: build/router-logs)" >&2 ;;
    esac
    exit 1
fi

# ---- the sandbox's state folder ----

state=""
child=""
tty_state=""
cleanup() {
    if [ -n "$child" ]; then
        kill "$child" 2>/dev/null || true  # the launcher's end takes the whole sandbox with it
        wait "$child" 2>/dev/null || true
    fi
    [ -z "$tty_state" ] || stty "$tty_state" 2>/dev/null || true
    if [ -n "$state" ]; then
        if [ -d "$state/out" ]; then
            rm -rf "$logs"
            cp -R "$state/out" "$logs" 2>/dev/null || true
        fi
        rm -rf "$state"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE  # a reader that left early (tools/router.sh | head)

state=$(mktemp -d /tmp/router.XXXXXX)
mkdir -p "$state/files/usr/local/lib/simrouter" "$state/stubs" "$state/stub" "$state/out" "$state/run"
cp tools/simrouter/inside.sh "$state/files/usr/local/lib/simrouter/"
cp "$build/tests/stubs/stub" "$state/stubs/.stub"
for name in $(grep -v '^#' tools/simrouter/absent.list); do
    # A name the firmware itself installs is the firmware's.
    for dir in sbin bin usr/sbin usr/bin; do
        [ ! -e "$build/stage/$dir/$name" ] || continue 2
    done
    ln -s .stub "$state/stubs/$name"
    echo 127 >"$state/stub/$name.status"
done
chmod -R a+rX "$state"

# ---- the router ----

timeout=180
env_term=""
if [ "$mode" = shell ]; then
    timeout=0
    env_term="TERM=${TERM:-vt100}"
    [ ! -t 0 ] || tty_state=$(stty -g)
fi
# In the background, so that a signal reaches the traps at once; stdin stays the terminal, and
# ^C is the router's own again (a background command starts with it ignored).
exec 3<&0
env --default-signal=INT,QUIT "$build/tests/sandbox/sandbox" --stage "$build/stage" --state "$state" --timeout "$timeout" \
    ${env_term:+--env "$env_term"} -- /bin/sh /usr/local/lib/simrouter/inside.sh "$mode" 0<&3 3<&- &
child=$!
exec 3<&-
status=0
wait "$child" || status=$?
child=""
if [ ! -f "$state/out/simrouter/report" ]; then
    case $status in
        124) echo "router.sh: the router did not finish within $timeout s (logs: build/router-logs)" >&2 ;;
        125) refuse "the sandbox could not be set up (its reason is above; it needs idmapped mounts," \
                 "Linux 5.12 or later, on the file systems of /usr, /etc, /var, /opt, /root and /home)" ;;
        *) echo "router.sh: the router ended with status $status before its report (logs: build/router-logs)" >&2 ;;
    esac
    status=1
fi
[ "$mode" = shell ] || echo "logs of this run: build/router-logs (simrouter/boot.log, syslog, stubs.log)" >&2
exit "$status"
