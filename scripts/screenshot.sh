#!/usr/bin/env bash
# screenshot.sh: the pictures of docs/ (and of the AppStream metadata), taken from the demo in a
# private Xvfb: docs/screenshot.png while the large program downloads, docs/screenshot-done.png
# once the run is over. Needs ImageMagick's `import` besides what `make demo` installs.
# SCREENSHOT_DIR puts the pictures elsewhere (default: docs/).
set -euo pipefail
cd "$(dirname "$0")/.."
# The finished window shows the folder's path. As root, the run gets a /home of its own, so the
# picture shows a user's folder rather than a temporary one; anyone else gets the temporary one.
if [ "$(id -u)" -eq 0 ] && [ -z "${SCREENSHOT_NAMESPACE:-}" ] && command -v unshare >/dev/null; then
    exec env SCREENSHOT_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi
root=$PWD
build=$root/build-demo
port=${DEMO_PORT:-47831}
out=${SCREENSHOT_DIR:-$root/docs}
command -v import >/dev/null || { echo "screenshot.sh needs ImageMagick: apt-get install imagemagick" >&2; exit 1; }

[ -f "$build/pki/ca.pem" ] || bash scripts/make-test-pki.sh "$build/pki"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DINSTALLER_BUILD_DEMO=ON \
    -DINSTALLER_BASE_URL="https://localhost:$port/" -DINSTALLER_ROOT_CERTS="$build/pki/ca.pem" >/dev/null
cmake --build "$build" -j"$(nproc)" --target programm-installer demo-server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    # Last started first: the window before its X server.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# An X server of our own, on the first display that is free. In a busy test run the display it
# named has once not answered, so the display must answer before it counts; otherwise a new
# server tries again, and the server's log goes with any failure.
start_x() {
    Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp -noreset 9>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || return 1
    export DISPLAY=:$(cat "$work/display")
    xdotool getdisplaygeometry >/dev/null 2>&1
}
display_ok=
for _ in 1 2 3; do
    if start_x; then display_ok=1; break; fi
    kill "${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
done
[ -n "$display_ok" ] || { echo "Xvfb ist nicht gestartet:" >&2; cat "$work/xvfb.log" >&2; exit 1; }

"$build/demo-server" "$port" "$build/pki" "$root/demo" >"$work/ready" &
pids+=($!)
for _ in $(seq 100); do grep -q . "$work/ready" && break; sleep 0.1; done

home=$work/home
if [ -n "${SCREENSHOT_NAMESPACE:-}" ]; then
    mount -t tmpfs tmpfs /home
    home=/home/anna
fi
mkdir -p "$home"
HOME=$home "$build/programm-installer" &
installer=$!
pids+=($installer)
window=
for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^Programm-Installer$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "Das Fenster ist nicht erschienen (DISPLAY=$DISPLAY)." >&2; cat "$work/xvfb.log" >&2; exit 1; }

# `import` waits on for a window that has gone, so the window must still be there, and a picture
# gets a minute at most.
picture() {
    kill -0 "$installer" 2>/dev/null || { echo "Das Fenster ist nicht mehr da." >&2; exit 1; }
    timeout 60 import -window "$window" "$1"
}
# The large program takes about five seconds; the small ones before it are done by then.
sleep 2.5
picture "$out/screenshot.png"
# The run ends after "fehlt", the last name of the list.
for _ in $(seq 200); do [ -f "$home/Bastelbox/zaehlen" ] && break; sleep 0.1; done
sleep 1
picture "$out/screenshot-done.png"
echo "$out/screenshot.png, $out/screenshot-done.png"
