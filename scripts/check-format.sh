#!/usr/bin/env bash
# Checks C++ files against .clang-format:
#   scripts/check-format.sh --all          every tracked C++ file (CI runs this)
#   scripts/check-format.sh BASE           every line of each changed file
#   scripts/check-format.sh --lines BASE   only the lines the change touched
#                                           (for files not yet formatted whole)
# BASE is any commit (main, origin/main, HEAD~3): the changes are those since
# this branch left it, the working tree's included. Prints what clang-format would change and exits 1 if anything.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# Prints what clang-format would change in each given file; exits 1 if any.
check_whole_files() {
  local bad=() f
  for f in "$@"; do
    if ! clang-format --dry-run --Werror "$f" 2>/dev/null; then
      bad+=("$f")
    fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    for f in "${bad[@]}"; do
      clang-format "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
    done
    echo "check-format: ${#bad[@]} of $# files are not laid out as .clang-format says (clang-format -i fixes them):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
}

if [ "${1:-}" = "--all" ]; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
  check_whole_files "${files[@]}"
  echo "check-format: all ${#files[@]} C++ files checked"
  exit 0
fi

lines=0
if [ "${1:-}" = "--lines" ]; then
  lines=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: scripts/check-format.sh --all | [--lines] BASE" >&2
  exit 2
fi
base=$1
if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "check-format: $base is not a commit" >&2
  exit 2
fi
# From where this branch left BASE: what BASE gained since is not ours.
from=$(git merge-base "$base" HEAD)
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$from" -- '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ file changed since $base"
  exit 0
fi

if [ "$lines" = 1 ]; then
  # clang-format-diff formats only the changed lines and prints the result as a diff.
  out=$(git diff -U0 --no-color "$from" -- "${files[@]}" | clang-format-diff -p1)
  if [ -n "$out" ]; then
    echo "$out"
    echo "check-format: the changed lines above are not laid out as .clang-format says (clang-format-diff -p1 -i fixes them)" >&2
    exit 1
  fi
else
  check_whole_files "${files[@]}"
fi
echo "check-format: ${#files[@]} changed files checked since $base"
