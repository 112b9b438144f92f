#!/bin/sh
# check_elf.sh shared|static STAGE [BUDGET]
# The stage's programs are stripped MIPS32 little-endian executables; the shared variant needs
# nothing but the C library (C++ runtime and LMDB linked in), the static one nothing at all; the
# stripped service stays within BUDGET bytes. Reads the files only.
variant=$1 stage=$2 budget=$3
programs="service nvram platform_commands"
if [ ! -f "$stage/sbin/service" ]; then
  echo "no mipsel stage at $stage: run tools/cross-build.sh"
  [ "$CROSS_REQUIRED" = 1 ] && exit 1
  exit 77
fi
failed=0
fail() { echo "FAIL: $*"; failed=1; }
for p in $programs; do
  f=$stage/sbin/$p
  [ -f "$f" ] || { fail "$p is not in the stage"; continue; }
  header=$(readelf -h "$f" 2>&1)
  echo "$header" | grep -q 'Class: *ELF32' || fail "$p is not a 32-bit ELF file"
  echo "$header" | grep -q 'Data: .*little endian' || fail "$p is not little-endian"
  echo "$header" | grep -q 'Machine: *MIPS' || fail "$p is not a MIPS program"
  readelf -S "$f" | grep -q '\.symtab' && fail "$p is not stripped"
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  interp=$(readelf -l "$f" | grep -c 'INTERP')
  if [ "$variant" = static ]; then
    if [ -n "$needed" ] || [ "$interp" -ne 0 ]; then fail "$p is not static: needs $needed"; fi
  else
    for lib in $needed; do
      case "$lib" in
        libc.so.6|libm.so.6|ld.so.1) ;;
        *) fail "$p needs $lib: only the C library may be shared" ;;
      esac
    done
    [ "$interp" -eq 1 ] || fail "$p has no program interpreter"
  fi
  echo "$p: $(wc -c <"$f") bytes${needed:+, needs $needed}"
done
if [ -n "$budget" ]; then
  size=$(wc -c <"$stage/sbin/service")
  [ "$size" -le "$budget" ] || fail "service is $size bytes, over the budget of $budget"
fi
exit $failed
