#!/bin/sh
# Boots the test machine (tools/vm/machine.sh builds it: Debian's kernel under QEMU, this
# machine's own user space shared read-only with a tmpfs above it) and runs one script inside as
# root of that throwaway machine; prints the script's standard output and error and exits with
# its status.
#
#   tools/vm/run.sh [OPTION]... [--] SCRIPT [ARG]...
#     --build DIR         build folder: the machine is cached in DIR/vm (default: build)
#     --stage DIR         a staged firmware (cmake --install ... --prefix DIR) copied over / inside
#     --share DIR         a further folder shown read-only inside at the same path (repeatable;
#                         the source tree and the build folder always are)
#     --env NAME=VALUE    for the script's environment (repeatable)
#     --out DIR           where the machine's /harness/out is copied to afterwards
#     --timeout SECONDS   the script's time limit (default 300; 0: none)
#     --boot-timeout S    the time the machine may take to reach the script (default 120)
#     --console           the script's terminal is this one (an interactive shell inside)
#     --mem MB, --cpus N  the machine's size (default 768 MB, 2)
#
# Inside, the script runs with /bin/sh; the machine is described in tools/vm/init.cpp: the host's
# /usr /etc /var /opt copy-on-write, / and /tmp /run /root tmpfs, the source tree and build folder
# read-only at their paths, the kernel package's modules loadable, PATH starting with
# /harness/stubs, a syslog receiver writing /harness/out/syslog, host name "vm", only lo up, and
# in the environment VM_SRC and VM_BUILD (the source tree and build folder), VM_RELEASE (the
# kernel's release).
# Nothing the script does reaches this machine: the machine has no network device.
#
# Exit status: the script's (128+N when it died of signal N); 124 when the script or the machine
# ran out of time; 125 when the machine could not be built or booted or stopped without the
# script's status; 2 for bad usage. On any non-zero status the run's folder (serial console log,
# the script's output) is kept in the folder "failed" beside the runs' and named on standard error.
#
# Each run has a folder of its own under BUILD/vm/runs (VM_RUNS: another folder) holding the
# machine's shares, its serial console log and what the script wrote; two runs share nothing but
# the machine's read-only files. QEMU ends with this script, however it ends.
# QEMU runs without KVM (TCG): a KVM boot hung on these machines. VM_ACCEL=kvm tries it.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
    sed -n '/^#   tools\/vm\/run.sh/,/^#     --mem/p' "$0" | sed 's/^# \{0,1\}//'
}
bad_usage() {
    echo "run.sh: $*" >&2
    usage >&2
    exit 2
}

build=$src/build
stage=""
shares=""
envs=""
out=""
timeout=300
boot_timeout=120
console=""
mem=768
cpus=2
nl='
'
while [ $# -gt 0 ]; do
    case $1 in
        --build | --stage | --share | --env | --out | --timeout | --boot-timeout | --mem | --cpus)
            [ $# -ge 2 ] || bad_usage "$1 needs a value"
            case $2 in *"$nl"*) bad_usage "$1: a value with a newline" ;; esac
            case $1 in
                --build) build=$2 ;;
                --stage) stage=$2 ;;
                --share) shares="$shares$2$nl" ;;
                --env) envs="$envs$2$nl" ;;
                --out) out=$2 ;;
                --timeout) timeout=$2 ;;
                --boot-timeout) boot_timeout=$2 ;;
                --mem) mem=$2 ;;
                --cpus) cpus=$2 ;;
            esac
            shift 2 ;;
        --console) console=1; shift ;;
        -h | --help) usage; exit 0 ;;
        --) shift; break ;;
        -*) bad_usage "unknown option $1" ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || bad_usage "no script"
script=$1
shift
[ -f "$script" ] || bad_usage "no script $script"
for n in "$timeout" "$boot_timeout" "$mem" "$cpus"; do
    case $n in '' | *[!0-9]*) bad_usage "not a number: $n" ;; esac
done

fail() {
    echo "run.sh: $*" >&2
    exit 125
}
command -v qemu-system-x86_64 >/dev/null 2>&1 ||
    fail "qemu-system-x86_64 is missing (tools/setup.sh installs the package qemu-system-x86)"
command -v setpriv >/dev/null 2>&1 || fail "setpriv is missing (package util-linux)"
mkdir -p "$build"
build=$(cd "$build" && pwd)
machine=$("$src/tools/vm/machine.sh" "$build") || fail "the test machine could not be built (the reason is above)"
# Held while this run lasts (QEMU inherits it): the machine is not made again under a running one.
exec 8<"$build/vm/.lock"
flock -s 8
release=$(cat "$machine/RELEASE")
kernel=$machine/vmlinux
[ -f "$kernel" ] || kernel=$machine/vmlinuz

# ---- the run's own folder: nothing in it is shared with another run ----

runs=${VM_RUNS:-$build/vm/runs}
mkdir -p "$runs"
run=$(mktemp -d "$runs/run.XXXXXX")
job=$run/job
mkdir -p "$job/out"
qemu=""
keep=""
cleanup() {
    if [ -n "$qemu" ]; then
        kill "$qemu" 2>/dev/null || true
        i=0
        while kill -0 "$qemu" 2>/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$qemu" 2>/dev/null || true
        wait "$qemu" 2>/dev/null || true
        qemu=""
    fi
    if [ -n "$keep" ]; then
        mkdir -p "$runs/../failed"
        kept=$(cd "$runs/.." && pwd)/failed/$(basename "$run")
        rm -rf "$kept"
        mv "$run" "$kept" 2>/dev/null && echo "run.sh: this run's console log and output are kept in $kept" >&2
    else
        rm -rf "$run"
    fi
}
trap cleanup EXIT
trap 'keep=1; exit 130' INT
trap 'keep=1; exit 143' TERM
trap 'keep=1; exit 129' HUP

cp "$script" "$job/script"
config=$job/config
: >"$config"
virtfs=""
tag_count=0
# share PATH TAG-PREFIX [rw]: a 9p tree for QEMU's command line; prints its tag.
add_share() {
    tag_count=$((tag_count + 1))
    tag=$2$tag_count
    ro=",readonly=on"
    [ "${3:-}" != rw ] || ro=""
    virtfs="$virtfs -virtfs local,path=$1,mount_tag=$tag,security_model=none,multidevs=remap$ro"
}
for d in usr etc var opt; do
    [ -d "/$d" ] && [ ! -L "/$d" ] || continue
    add_share "/$d" t
    echo "overlay $tag $d" >>"$config"
done
for d in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$d" ]; then
        echo "link $d $(readlink "/$d")" >>"$config"
    elif [ -d "/$d" ]; then
        add_share "/$d" t
        echo "overlay $tag $d" >>"$config"
    fi
done
# The source tree and the build folder, then the others; a folder inside one already shown is
# shown with it.
listed=""
for d in "$src" "$build" $(printf '%s' "$shares" | tr '\n' ' '); do
    [ -d "$d" ] || fail "no folder $d to share"
    d=$(cd "$d" && pwd)
    case $d in *[!A-Za-z0-9._/+-]*) fail "cannot share $d: only letters, digits and ._/+- in its path" ;; esac
    for l in $listed; do
        case $d/ in "$l"/*) continue 2 ;; esac
    done
    listed="$listed $d"
    add_share "$d" s
    echo "share $tag $d" >>"$config"
done
add_share "$machine/kernel/lib/modules/$release" m
echo "modules $tag" >>"$config"
if [ -n "$stage" ]; then
    [ -d "$stage" ] || fail "no stage folder $stage"
    stage=$(cd "$stage" && pwd)
    echo "stage $stage" >>"$config"
fi
echo "timeout $timeout" >>"$config"
[ -z "$console" ] || echo console >>"$config"
printf '%s' "$envs" | while IFS= read -r e; do
    [ -z "$e" ] || echo "env $e" >>"$config"
done
{ echo "env VM_RELEASE=$release"; echo "env VM_SRC=$src"; echo "env VM_BUILD=$build"; } >>"$config"
{ echo "arg /bin/sh"; echo "arg /vm/script"; } >>"$config"
for a in "$@"; do
    case $a in *"$nl"*) bad_usage "an argument with a newline" ;; esac
    echo "arg $a" >>"$config"
done

# ---- the machine ----

accel="-accel tcg,thread=multi"
[ "${VM_ACCEL:-}" != kvm ] || accel="-accel kvm"
# shellcheck disable=SC2086  # the option lists are split into words on purpose
set -- setpriv --pdeathsig KILL -- qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot \
    -machine q35 $accel -smp "$cpus" -m "$mem" \
    -kernel "$kernel" -initrd "$machine/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=4 mitigations=off random.trust_cpu=on" \
    -serial "file:$run/console.log" -device virtio-rng-pci \
    -virtfs "local,path=$job,mount_tag=vmjob,security_model=none,multidevs=remap" $virtfs
if [ -n "$console" ]; then
    # In the foreground, on this terminal; the script's own time limit still holds inside.
    "$@" -chardev stdio,id=term,signal=off -device virtio-serial-pci -device virtconsole,chardev=term \
        2>"$run/qemu.log" || true
else
    # Started by this shell itself, so that QEMU ends with it even when it is killed.
    "$@" </dev/null >"$run/qemu.log" 2>&1 &
    qemu=$!
fi

start=$(date +%s)
booted=""
limit=$boot_timeout
why=""
while [ -n "$qemu" ] && kill -0 "$qemu" 2>/dev/null; do
    if [ -z "$booted" ] && [ -e "$job/booted" ]; then
        booted=$(($(date +%s) - start))
        # The script's own limit, then a little for the machine to stop; none for no limit.
        limit=$((booted + timeout + 15))
        [ "$timeout" -ne 0 ] || limit=""
    fi
    if [ -n "$limit" ] && [ $(($(date +%s) - start)) -ge "$limit" ]; then
        if [ -z "$booted" ]; then
            why="the machine did not reach the script within $boot_timeout s"
        else
            why="the machine did not stop within $timeout s of the script's start"
        fi
        break
    fi
    sleep 0.2
done
if [ -n "$why" ]; then
    kill -9 "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
fi
[ -z "$qemu" ] || wait "$qemu" 2>/dev/null || true
qemu=""

if [ -n "$out" ]; then
    mkdir -p "$out" && cp -R "$job/out/." "$out/"
fi
if [ -z "$console" ]; then
    [ ! -f "$job/stdout" ] || cat "$job/stdout"
    [ ! -f "$job/stderr" ] || cat "$job/stderr" >&2
fi
if [ -n "$why" ]; then
    keep=1
    echo "run.sh: $why; the end of its console log:" >&2
    tail -n 15 "$run/console.log" 2>/dev/null | sed 's/^/  /' >&2
    exit 124
fi
if [ ! -f "$job/status" ]; then
    keep=1
    if [ -e "$job/booted" ]; then
        echo "run.sh: the machine stopped before the script ended (a reboot, a crash?); the end of its console log:" >&2
    else
        echo "run.sh: the machine stopped before it reached the script; the end of its console log:" >&2
    fi
    tail -n 15 "$run/console.log" 2>/dev/null | sed 's/^/  /' >&2
    sed 's/^/  qemu: /' "$run/qemu.log" >&2
    exit 125
fi
status=$(cat "$job/status")
[ "$status" -eq 0 ] || keep=1
exit "$status"
