#!/bin/sh
# Cross-builds the firmware programs (service, nvram, the platform commands) for the boards'
# MIPS32 little-endian processors and installs each build into a stage folder:
#
#   tools/cross-build.sh [shared|static]... [-DNAME=VALUE]...
#
#   shared  build-mipsel/stage         the C library shared, everything else linked in (as shipped)
#   static  build-mipsel-static/stage  fully static, for boards whose C library differs
#
# Both when no variant is named. -D arguments go to cmake as they are. Prints the stripped size of
# each `service`. The stages are run only inside the sandbox, under qemu-mipsel (tests/cross).
set -e
cd "$(dirname "$0")/.."
variants=""
count=$#
for a in "$@"; do
  case "$a" in
    shared|static) variants="$variants $a" ;;
    -D*) set -- "$@" "$a" ;;  # kept, in order, behind the original words
    *) echo "usage: $0 [shared|static]... [-DNAME=VALUE]..." >&2; exit 2 ;;
  esac
done
shift "$count"
[ -n "$variants" ] || variants="shared static"
jobs=$(nproc)
for v in $variants; do
  dir=build-mipsel
  link_flags=""
  if [ "$v" = static ]; then
    dir=build-mipsel-static
    link_flags="-static"
  fi
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mipsel-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -rf "$dir/stage"
  cmake --install "$dir" --prefix "$PWD/$dir/stage" --component firmware >/dev/null
  echo "mipsel $v: $dir/stage/sbin/service $(wc -c <"$dir/stage/sbin/service") bytes"
done
