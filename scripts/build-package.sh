#!/usr/bin/env bash
# build-package.sh BUILD_DIR [CMAKE_ARGUMENT...]: configures and builds the installer in BUILD_DIR
# with Debian's hardening flags, makes the Debian package there with CPack and prints the path
# of that package.
# `make package` uses it for the shipped program; the package tests use it with the test
# server's base URL and CA.
set -euo pipefail
build=$(realpath -m "$1")
shift
cd "$(dirname "$0")/.."

# The flags Debian builds its own packages with: fortified functions, stack protector,
# read-only relocations bound at start.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DINSTALLER_WITH_WINDOW=ON -DINSTALLER_SANITIZE= "$@" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" >/dev/null
# The path CPack reports for the package it has just made: packages of other versions made
# earlier in the same folder stay there, and the name follows whatever set the version.
report=$(cd "$build" && cpack -G DEB)
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$report")
if [[ $(wc -l <<<"$deb") -ne 1 || ! -f $deb ]]; then
    printf '%s\n' "$report" "build-package.sh: CPack reported no single package" >&2
    exit 1
fi
echo "$deb"
