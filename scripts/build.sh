#!/usr/bin/env bash
# Configures and builds into build/ (ccache, Ninja). Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the checkout, so that every clone shares the compiler cache; the debug
# information names them relative too (-ffile-prefix-map), so the working directory need not be
# part of the cache's key.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh
if [ ! -f build/build.ninja ]; then
  # Installed under /usr, as the Debian package is (the engine's unit names its program there).
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@"
fi
cmake --build build --parallel "$(nproc)"
