#!/usr/bin/env bash
# Builds the utility and runs it. Installs what it needs on a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
bash scripts/ensure-packages.sh "${BUILD_PACKAGES[@]}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCQ_TESTS=OFF -DCQ_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/bin/card-quillon ]; then
  exec build/bin/card-quillon "$@"
fi
echo "The tray application is not built yet. What is there:"
ls -1 build/bin
echo
build/bin/cardq --help
