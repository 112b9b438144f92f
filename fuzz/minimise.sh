#!/bin/sh
# Minimises the seed corpora with libFuzzer's merge: a seed stays only while it adds coverage that
# the smaller ones lack. Kept seeds keep their names. Needs the libFuzzer build:
#
#   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DFUZZ=ON
#   cmake --build build-fuzz -j 8
#   fuzz/minimise.sh build-fuzz [TARGET]...      (every target of fuzz/corpus/ when none is named)
#
# A merge breaks ties between seeds of equal coverage by size and order, so it runs again until
# it keeps every seed it is given.
set -e
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [TARGET]..." >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")"
[ $# -gt 0 ] || set -- $(ls corpus)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "$@"; do
  program="$build/fuzz/fuzz_$target"
  [ -x "$program" ] || { echo "minimise: no $program" >&2; exit 2; }
  before=$(ls "corpus/$target" | wc -l)
  while :; do
    rm -rf "$work/kept"
    mkdir "$work/kept"
    "$program" -merge=1 "$work/kept" "corpus/$target" >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; exit 1; }
    dropped=0
    # The merge names what it keeps by the SHA-1 of the bytes.
    for seed in "corpus/$target"/*; do
      [ -e "$work/kept/$(sha1sum <"$seed" | cut -d' ' -f1)" ] && continue
      rm "$seed"
      dropped=$((dropped + 1))
    done
    [ "$dropped" -gt 0 ] || break
  done
  echo "$target: $before -> $(ls "corpus/$target" | wc -l) seeds ($(grep -o '[0-9]* new coverage edges' "$work/log"))"
done
