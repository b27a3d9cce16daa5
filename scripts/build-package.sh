#!/usr/bin/env bash
# build-package.sh BUILD_DIR [CMAKE_ARGUMENT...]: configures and builds the installer in BUILD_DIR
# with Debian's hardening flags, makes the Debian package there with CPack and prints its path.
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
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
echo "$build/programm-installer_${version}_$(dpkg --print-architecture).deb"
