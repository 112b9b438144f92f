#!/bin/sh
# Unit tests get their settings store and board file from the shared fixture (TempStore in
# tests/unit/test_support.h), which keeps both in a fresh folder of the test's own: no test
# points the store elsewhere itself, and a board file it names lies in that folder.
cd "$1/tests/unit" || exit 2
found=$(grep -n -E 'nvram_use_dirs|board_use_file' ./*.cpp | grep -v -E 'board_use_file\(\(dir / ')
[ -z "$found" ] && { echo "unit fixtures: every store and board file is the shared fixture's"; exit 0; }
echo "set up outside TempStore (tests/unit/test_support.h):"
echo "$found"
exit 1
