#!/usr/bin/env bash
# Fails, listing them, when clang-format would change any tracked C++ file.
# The version is pinned: another clang-format formats the same code differently, so CI and
# developers must run the same one (Debian 12's, 14). `scripts/check-format.sh -i` formats them.
set -euo pipefail
cd "$(dirname "$0")/.."
PINNED=14
tool=""
for candidate in clang-format-$PINNED clang-format; do
  if command -v "$candidate" >/dev/null &&
     "$candidate" --version | grep -qE "version $PINNED\."; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  echo "check-format: clang-format $PINNED is missing (scripts/setup.sh installs it)" >&2
  exit 2
fi
# The tracked C++ files. Where git does not read the repository (no clone, or root in a clone
# of another user's, which git will not trust), every C++ file outside .git and the build folders.
sources() {
  if ! git ls-files -z '*.cpp' '*.h' 2>/dev/null; then
    find . \( -path ./.git -o -path './build*' \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0
  fi
}
if [ "${1:-}" = "-i" ]; then
  sources | xargs -0 -r -n 16 -P "$(nproc)" "$tool" -i
  exit 0
fi
export tool
unformatted=$(sources |
  xargs -0 -r -n 1 -P "$(nproc)" sh -c '"$tool" "$1" | cmp -s - "$1" || echo "$1"' sh | sort)
if [ -n "$unformatted" ]; then
  echo "check-format: clang-format $PINNED would change these files (scripts/check-format.sh -i formats them):" >&2
  echo "$unformatted" >&2
  exit 1
fi
echo "check-format: all files formatted"
