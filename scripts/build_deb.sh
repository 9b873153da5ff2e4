#!/usr/bin/env bash
# Builds the Debian package build/release/pelmora_<version>_<arch>.deb (release
# build with Debian's hardening flags, stripped, Depends from dpkg-shlibdeps) and
# checks it with lintian, which fails the script on any error.
# Usage: scripts/build_deb.sh [--no-setup]
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-setup" ] || scripts/setup.sh --no-build

# Debian's own compiler and linker flags (fortify, stack protector, relro, now);
# CMake reads no CPPFLAGS, so the preprocessor's go in with the compilers'.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake --preset release -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build --preset release -j"${PELMORA_JOBS:-$(nproc)}"
rm -f build/release/pelmora_*.deb
(cd build/release && cpack -G DEB >/dev/null)
deb="$(ls build/release/pelmora_*.deb)"
echo "== $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
echo "== lintian"
lintian --fail-on error --display-info "$deb"
echo "$deb"
