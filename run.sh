#!/usr/bin/env bash
# Builds the utility and runs it. Installs what it needs on a fresh Debian machine.
# Without a data folder kmdata/ here, a demo one is made (the default setting c:kmdata is
# kmdata/ under the working directory). Without a display the poll cycle runs headless.
#   CQ_RUN_BUILD=DIR   run the programs already built in DIR, without installing or building
#                      (the project's own test of this script uses it)
set -euo pipefail
cd "$(dirname "$0")"
bin=${CQ_RUN_BUILD:-build}/bin
if [ -z "${CQ_RUN_BUILD:-}" ]; then
  source scripts/packages.sh
  bash scripts/ensure-packages.sh "${BUILD_PACKAGES[@]}" "${APP_PACKAGES[@]}"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCQ_TESTS=OFF -DCQ_BENCH=OFF >/dev/null
  cmake --build build -j"$(nproc)"
fi

if [ ! -d kmdata ]; then
  echo "Making a demo data folder kmdata/ with a few queued requests (cardq queue kmdata lists them)"
  bash scripts/make-demo.sh kmdata "$bin/cardq"
fi

if [ -x "$bin/card-quillon" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin/card-quillon" "$@"
fi
if [ ! -x "$bin/card-quillon" ]; then
  echo "The tray application is not built (Qt 6 is missing)."
else
  echo "No display: running the poll cycle headless instead (cardq serve kmdata); Ctrl+C ends it."
fi
exec "$bin/cardq" serve kmdata
