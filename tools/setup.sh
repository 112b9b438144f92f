#!/bin/sh
# Installs the Debian packages that building and testing need (idempotent).
# shellcheck disable=SC2086  # package lists are split into words on purpose
set -e
PACKAGES="build-essential cmake g++ clang libclang-rt-14-dev clang-format-14 libgtest-dev libgmock-dev
  libbenchmark-dev liblmdb-dev busybox iproute2 iptables dnsmasq-base procps util-linux
  kmod psmisc strace tcpdump vlan xz-utils"
# The cross toolchain for the boards' processors and the emulators: the one the cross smoke test
# runs under and the test machine's (tools/vm; its kernel is fetched by tools/vm/machine.sh, not
# installed). libc6:mipsel goes first: apt refuses the mipsel LMDB package before it. The
# emulators come without what they recommend (qemu-user's binfmt registration: target programs
# run only when a test hands them to qemu-mipsel itself, never by accident on the host; the
# system emulator's graphical front ends and firmware images).
CROSS_ARCH=mipsel
CROSS_FIRST="libc6:mipsel"
CROSS_PACKAGES="liblmdb-dev:mipsel g++-mipsel-linux-gnu"
EMULATOR="qemu-user qemu-system-x86"

missing_of() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
  done
}
missing=$(missing_of $PACKAGES)
cross_first=$(missing_of $CROSS_FIRST)
cross=$(missing_of $CROSS_PACKAGES)
emulator=$(missing_of $EMULATOR)
[ -n "$missing$cross_first$cross$emulator" ] || exit 0

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ -n "$cross_first$cross" ] && ! dpkg --print-foreign-architectures | grep -qx "$CROSS_ARCH"; then
  $SUDO dpkg --add-architecture "$CROSS_ARCH"
fi
# No package may start its daemon on this machine (dnsmasq would): while apt runs, a policy-rc.d
# that says no to every start is in place, unless the machine has one of its own.
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\n# tools/setup.sh: no daemon starts while it installs packages.\nexit 101\n' |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  trap '$SUDO rm -f "$POLICY"' EXIT
fi
$SUDO apt-get update -q
apt_install() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "$@"; }
[ -z "$missing" ] || apt_install $missing
[ -z "$cross_first" ] || apt_install $cross_first
[ -z "$cross" ] || apt_install $cross
[ -z "$emulator" ] || apt_install --no-install-recommends $emulator
