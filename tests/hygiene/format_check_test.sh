#!/bin/sh
# tools/format-check.sh on a tree of its own: it names the one file that clang-format would
# change (and no file of a build folder or a fuzz corpus), then --fix mends it and the check passes.
set -u
root=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp "$root/.clang-format" "$tree/"
mkdir -p "$tree/lib" "$tree/build-x" "$tree/fuzz/corpus/words"
cat >"$tree/lib/good.cpp" <<'CPP'
namespace {

const char *pick(int which) {
    switch (which) {
    case 0: return "zero";
    default: break;
    }
    return "other";
}

}  // namespace
CPP
bad='const char* pick2(int which){\n  if(which) return "one"; return "other";}\n'
for f in lib/bad.h build-x/generated.cpp fuzz/corpus/words/seed.c; do printf "$bad" >"$tree/$f"; done

out=$(sh "$root/tools/format-check.sh" "$tree")
[ $? -eq 1 ] || fail "a misformatted file passed: $out"
listed=$(echo "$out" | grep '^  ')
[ "$listed" = "  lib/bad.h" ] || fail "listed '$listed', not lib/bad.h alone"

sh "$root/tools/format-check.sh" --fix "$tree" >/dev/null || fail "--fix failed"
out=$(sh "$root/tools/format-check.sh" "$tree") || fail "still differs after --fix: $out"
grep -q '^    if (which) return "one";$' "$tree/lib/bad.h" || fail "--fix did not lay out lib/bad.h"
for f in build-x/generated.cpp fuzz/corpus/words/seed.c; do
  [ "$(cat "$tree/$f")" = "$(printf "$bad")" ] || fail "--fix touched $f"
done
echo "format check: a misformatted file is named and mended"
