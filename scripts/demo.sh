#!/usr/bin/env bash
# Builds an installer that trusts the demo's own CA and talks to a local demo server, starts
# that server with a few sample programs, and opens the window with HOME set to a folder in the
# build tree, so your own ~/Bastelbox stays untouched. Closing the window stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-demo
port=${DEMO_PORT:-47831}

[ -f "$build/pki/ca.pem" ] || bash scripts/make-test-pki.sh "$build/pki"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DINSTALLER_BUILD_DEMO=ON \
    -DINSTALLER_BASE_URL="https://localhost:$port/" -DINSTALLER_ROOT_CERTS="$build/pki/ca.pem" >/dev/null
cmake --build "$build" -j"$(nproc)" --target programm-installer demo-server

ready=$(mktemp)
"$build/demo-server" "$port" "$build/pki" "$root/demo" >"$ready" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$ready"' EXIT
# The server says so once every program is served.
for _ in $(seq 100); do
    grep -q . "$ready" && break
    kill -0 "$server" 2>/dev/null || { echo "Der Demo-Server ist nicht gestartet." >&2; exit 1; }
    sleep 0.1
done
cat "$ready"

home=$build/home
mkdir -p "$home"
echo "Die Demo installiert nach: $home/Bastelbox"
HOME=$home "$build/programm-installer"
