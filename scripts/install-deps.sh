#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, only when one is missing.
set -euo pipefail

packages=(
    build-essential cmake make pkg-config
    libimgui-dev libstb-dev libfreetype-dev libglfw3-dev libgl-dev libgl1-mesa-dri libx11-dev
    libcurl4-openssl-dev libidn2-dev zlib1g-dev libssl-dev openssl ca-certificates
    fonts-dejavu-core libfontconfig-dev fontconfig fonts-noto-cjk
    # text layout: shaping (HarfBuzz) and bidirectional order (FriBidi)
    libharfbuzz-dev libfribidi-dev
    # the tests' references for text layout (hb-shape, pango-view) and fonts for every script
    libharfbuzz-bin pango1.0-tools fonts-noto-core fonts-noto-color-emoji
    # the reference reader of the desktop's font name (Pango's) for its test and fuzz target
    libpango1.0-dev
    libgtest-dev googletest
    # libFuzzer and its runtime; llvm-14 for the symbolizer that names a crash's frames
    clang-14 libclang-rt-14-dev llvm-14
    xvfb xdotool x11-apps x11-utils xdg-utils
    libsystemd-dev
    dbus-daemon dbus-bin at-spi2-core python3-pyatspi
    # Debian's screen reader on a desktop of the tests' own: Orca (its Depends bring GTK 3's
    # introspection data, python3-speechd and the rest it runs with; xkbcomp sets its modifier
    # keys), openbox as the window manager, speech-dispatcher's dummy module with ALSA's null
    # device for sound; python3-gi and GTK 3 for the GTK twin of the window (tests/tools/gtk_twin.py)
    orca x11-xkb-utils openbox speech-dispatcher speech-dispatcher-audio-plugins libasound2
    python3-gi gir1.2-gtk-3.0
    # the desktop's settings for the look tests: the XDG portal and its GTK backend, which read
    # GNOME's settings (gsettings from libglib2.0-bin, GNOME's schemas) from a keyfile
    xdg-desktop-portal xdg-desktop-portal-gtk gsettings-desktop-schemas libglib2.0-bin
    nginx-light curl
    # zsyncmake for `publish-program --zsync` and the control files of the delta update tests
    zsync
    # the reference WHATWG URL parser (Node's URL class) for the URL tests; never used at run time
    nodejs
    desktop-file-utils appstream librsvg2-bin dpkg-dev lintian man-db
    # ImageMagick's `import` for scripts/screenshot.sh, which the tests run once
    imagemagick
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
