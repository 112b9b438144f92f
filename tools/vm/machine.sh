#!/bin/sh
# Builds the test machine that tools/vm/run.sh boots, from Debian packages only, and prints its
# folder. The kernel is Debian's own (the package that linux-image-amd64 depends on), fetched with
# apt-get download and unpacked, never installed on this machine; its modules come with it. The
# initramfs holds the machine's first process (tools/vm/init.cpp, linked statically) and the
# modules that process needs to reach its shares. Everything is cached under BUILD_DIR/vm and made
# again only when the kernel package's version, init.cpp, the header it shares with the sandbox
# (tests/sandbox/machine.h) or this script changes.
#
#   tools/vm/machine.sh [BUILD_DIR]       (default: build)
#
# Prints the machine's folder, BUILD_DIR/vm/machine:
#   vmlinux, initramfs.cpio     what QEMU boots: the kernel taken out of its compressed image,
#                               which QEMU starts at its PVH entry (decompressing it under TCG
#                               took longer than the rest of the boot); vmlinuz where that fails
#   kernel/lib/modules/RELEASE  the package's modules, with their index (depmod)
#   RELEASE, PACKAGE            the kernel's release; the package's name and version
# Exit status 0, or 1 with what went wrong on standard error (no package lists, no network to the
# Debian mirror, a package that does not unpack, a missing tool).
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build}
mkdir -p "$build/vm"
vm=$(cd "$build" && pwd)/vm
machine=$vm/machine

die() {
    echo "vm: $*" >&2
    exit 1
}

for tool in apt-cache apt-get dpkg-deb depmod modprobe busybox g++ flock sha256sum xz readelf; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (tools/setup.sh installs what the test machine needs)"
done

# Two builds at once (parallel tests, the simulated router) make it once.
exec 9>"$vm/.lock"
flock 9

recipe=$(cat "$src/tools/vm/init.cpp" "$src/tests/sandbox/machine.h" "$0" | sha256sum | cut -c1-16)
have() { [ -f "$machine/$1" ] && [ "$(cat "$machine/$1")" = "$2" ]; }
# Asking apt takes seconds: while its package lists are older than the machine, it would say the same.
lists=/var/lib/apt/lists
if have RECIPE "$recipe" && [ -f "$machine/PACKAGE" ] && [ -d "$lists" ] &&
   [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -newer "$machine/PACKAGE" | head -n 1)" ]; then
    echo "$machine"
    exit 0
fi

# The kernel package that linux-image-amd64 stands for now, by name and version.
meta=$(apt-cache show --no-all-versions linux-image-amd64 2>/dev/null) ||
    die "apt knows no package linux-image-amd64: its package lists are missing (run apt-get update)"
depends=$(printf '%s\n' "$meta" | sed -n 's/^Depends: \(linux-image-[^ ,]*\)\( (= \([^)]*\))\)\{0,1\}.*/\1 \3/p' | head -n 1)
package=${depends%% *}
version=${depends#* }
[ -n "$package" ] || die "linux-image-amd64 names no kernel package (no Depends line)"
[ -n "$version" ] || version=$(apt-cache show --no-all-versions "$package" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
[ -n "$version" ] || die "apt has no version of $package (run apt-get update)"
want="$package $version"

if have PACKAGE "$want" && have RECIPE "$recipe" && [ -f "$machine/initramfs.cpio" ]; then
    touch "$machine/PACKAGE"
    echo "$machine"
    exit 0
fi

work=$(mktemp -d "$vm/make.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/machine"
new=$work/machine

# ---- the kernel and its modules ----

if have PACKAGE "$want" && [ -f "$machine/RELEASE" ] && [ -d "$machine/kernel" ]; then
    mv "$machine/kernel" "$machine/vmlinuz" "$machine/RELEASE" "$machine/PACKAGE" "$new/"
    [ ! -f "$machine/vmlinux" ] || mv "$machine/vmlinux" "$new/"
else
    echo "vm: fetching $package $version" >&2
    mkdir "$work/fetch"
    # As the caller: apt's own user could not write into this folder.
    if ! (cd "$work/fetch" && apt-get -q -o APT::Sandbox::User="$(id -un)" download "$package=$version") \
        >"$work/fetch.log" 2>&1; then
        sed 's/^/  /' "$work/fetch.log" >&2
        die "cannot fetch the kernel package $package $version with apt-get download (no network to the Debian mirror?)"
    fi
    deb=$(find "$work/fetch" -name '*.deb' | head -n 1)
    [ -n "$deb" ] || die "apt-get download of $package $version left no package file"
    dpkg-deb -x "$deb" "$new/kernel" 2>"$work/unpack.log" ||
        { sed 's/^/  /' "$work/unpack.log" >&2; die "cannot unpack $(basename "$deb")"; }
    rm -rf "$work/fetch"
    release=$(ls "$new/kernel/lib/modules" 2>/dev/null | head -n 1)
    [ -n "$release" ] && [ -f "$new/kernel/boot/vmlinuz-$release" ] ||
        die "$package $version holds no kernel with its modules (boot/vmlinuz-*, lib/modules/*)"
    # The package's index of its modules is made when it is installed: make it here.
    depmod -b "$new/kernel" "$release" || die "depmod failed on the modules of $package $version"
    mv "$new/kernel/boot/vmlinuz-$release" "$new/vmlinuz"
    echo "$release" >"$new/RELEASE"
    echo "$want" >"$new/PACKAGE"
fi
release=$(cat "$new/RELEASE")
# The kernel inside the image: after its xz header, with the entry point QEMU starts (a PVH note).
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$new/vmlinuz" | head -n 1 | cut -d: -f1)
if [ ! -f "$new/vmlinux" ] && [ -n "$offset" ]; then
    tail -c +$((offset + 1)) "$new/vmlinuz" | xz -dcq >"$work/vmlinux" 2>/dev/null || true
    if readelf -n "$work/vmlinux" 2>/dev/null | grep -q 'Xen.*0x00000012'; then
        mv "$work/vmlinux" "$new/vmlinux"
    fi
fi

# ---- the initramfs: the first process and the modules it loads ----

root=$work/initramfs
mkdir -p "$root/modules"
g++ -std=c++20 -O2 -Wall -Wextra -static -s -I"$src" -o "$root/init" "$src/tools/vm/init.cpp" 2>"$work/init.log" ||
    { sed 's/^/  /' "$work/init.log" >&2; die "cannot build the machine's first process (tools/vm/init.cpp)"; }
# virtio and 9p reach the shares, overlayfs layers them, virtio_console is the terminal of an
# interactive run, virtio-rng feeds the kernel's entropy pool.
: >"$root/modules/order"
for m in virtio_pci 9pnet_virtio 9p overlay virtio_console virtio_rng; do
    deps=$(modprobe -d "$new/kernel" -S "$release" --show-depends "$m" 2>&1) ||
        die "the kernel of $want lacks the module $m: $deps"
    printf '%s\n' "$deps" | while read -r verb path _; do
        [ "$verb" = insmod ] || continue  # "builtin NAME": nothing to load
        name=$(basename "$path")
        grep -qx "$name" "$root/modules/order" && continue
        cp "$path" "$root/modules/$name"
        echo "$name" >>"$root/modules/order"
    done
done
(cd "$root" && find . | busybox cpio -o -H newc -R 0:0 >"$new/initramfs.cpio" 2>/dev/null) ||
    die "cannot pack the initramfs"
echo "$recipe" >"$new/RECIPE"

rm -rf "$machine"
mv "$new" "$machine"
echo "$machine"
