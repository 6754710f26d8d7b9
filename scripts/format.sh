#!/usr/bin/env bash
# Formats the project's C++ files (src apps tests bench fuzz) with
# clang-format-14 and the repository's .clang-format.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that differ
#                               and fails when there are any
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "clang-format-14 is not installed (scripts/setup.sh test installs it)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'apps/*.cpp' 'apps/*.hpp' \
  'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
case "${1:-}" in
  "")
    "$formatter" -i "${files[@]}" ;;
  --check)
    differ=()
    for f in "${files[@]}"; do
      "$formatter" "$f" | cmp -s - "$f" || differ+=("$f")
    done
    if [ ${#differ[@]} -ne 0 ]; then
      printf 'not formatted: %s\n' "${differ[@]}" >&2
      echo "run scripts/format.sh to format them" >&2
      exit 1
    fi ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
