#!/bin/bash
# Copies the decode peak test's table into the "Measured" section of doc/limits.md.
#   scripts/limits_table.sh [build folder]   default: build, a RelWithDebInfo tree (not a sanitizer one)
# The test runs every reader's worst cases in children of their own (about a minute) and prints the
# table as markdown; the rows of the section's table are replaced by it, the text around them stays.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
table=$(mktemp)
trap 'rm -f "$table" "$table.md"' EXIT
"$build/tests/imagelib_formats/test_decode_peak" | grep '^|' >"$table" || true
[ -s "$table" ] || { echo "limits_table: $build's decode peak test printed no table" >&2; exit 1; }
awk -v t="$table" '
    /^## / { section = ($0 == "## Measured") }
    section && /^\|/ { if (!done) { while ((getline l < t) > 0) print l; done = 1 } next }
    { print }
    END { if (!done) exit 1 }
' doc/limits.md >"$table.md" || { echo "limits_table: doc/limits.md has no table under ## Measured" >&2; exit 1; }
cp "$table.md" doc/limits.md
echo "doc/limits.md: $(($(wc -l <"$table") - 2)) rows"
