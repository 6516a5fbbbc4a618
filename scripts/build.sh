#!/usr/bin/env bash
# Configures and builds into build/ (ccache, Ninja). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so that every clone shares the compiler cache.
export CCACHE_BASEDIR="$PWD"
bash scripts/setup.sh
if [ ! -f build/build.ninja ]; then
  # Installed under /usr, as the Debian package is (the engine's unit names its program there).
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@"
fi
cmake --build build --parallel "$(nproc)"
