# The simulated router (tools/simrouter/inside.sh) inside the test machine, as tools/router.sh vm
# and the case vm_simrouter run it: the programs this machine's image lacks are recording stubs,
# as in the sandbox, except those that the machine's kernel makes real (the module loader and
# vconfig), and the LAN and WAN ports are VLANs on a trunk (tools/vm/trunk-ports.sh).
#   simrouter.sh [shell]
. "$VM_SRC/tools/vm/lib.sh"
REAL="insmod rmmod modprobe vconfig"
stage=$VM_BUILD/stage
for name in $(grep -v '^#' "$VM_SRC/tools/simrouter/absent.list"); do
    case " $REAL " in *" $name "*) continue ;; esac
    # A name the firmware itself installs is the firmware's.
    for dir in sbin bin usr/sbin usr/bin; do
        [ ! -e "$stage/$dir/$name" ] || continue 2
    done
    stub "$name"
    echo 127 >"/harness/stub/$name.status"
done
module_loader
mkdir -p /usr/local/lib/simrouter
cp "$VM_SRC/tools/simrouter/inside.sh" /usr/local/lib/simrouter/
SIMROUTER_PORTS=$VM_SRC/tools/vm/trunk-ports.sh exec /bin/sh /usr/local/lib/simrouter/inside.sh "$@"
