#!/usr/bin/env bash
# Fails when a C++ source of ours differs from the repository's clang-format style.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang-format
find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
echo "clang-format: every C++ source is formatted"
