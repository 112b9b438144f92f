#!/bin/sh
# Checks that the C and C++ sources are laid out as .clang-format says, and lists those that
# are not (exit 1). Build folders, .git and the fuzz corpora are left out.
#
#   tools/format-check.sh [--fix] [DIR]
#
#   --fix  rewrite the files that differ instead of listing them
#   DIR    the tree to check (default: this project)
#
# Layouts differ between clang-format versions: the check uses Debian's clang-format 14
# (tools/setup.sh installs it); CLANG_FORMAT names another binary.
set -e
fix=""
if [ "$1" = --fix ]; then
  fix=1
  shift
fi
[ $# -le 1 ] || { echo "usage: $0 [--fix] [DIR]" >&2; exit 2; }
cd "${1:-$(dirname "$0")/..}"
tool=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$tool" >/dev/null; then
  echo "format-check: $tool not found (tools/setup.sh installs it)" >&2
  exit 2
fi
[ -f .clang-format ] || { echo "format-check: no .clang-format in $(pwd)" >&2; exit 2; }

differ=$(mktemp)
trap 'rm -f "$differ"' EXIT
find . \( -path ./.git -o -path './build*' -o -path ./Testing -o -path ./fuzz/corpus \) -prune \
    -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
    -print | sort |
  xargs -r -n 8 -P "$(nproc)" sh -c '
    tool=$1; shift
    for f; do "$tool" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh "$tool" |
  sort >"$differ"

[ -s "$differ" ] || exit 0
if [ -n "$fix" ]; then
  xargs "$tool" --style=file -i <"$differ"
  echo "format-check: reformatted $(wc -l <"$differ") files"
  exit 0
fi
echo "format-check: these files differ from the layout of .clang-format ($tool):"
sed 's|^\./|  |' "$differ"
echo "format-check: tools/format-check.sh --fix rewrites them"
exit 1
