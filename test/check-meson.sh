#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A user's Meson project (test/meson/) takes the library in one way and
# builds a C and a C++ program against it, which must run:
#   pkg-config        against the build installed into a scratch prefix
#   subproject        the sources as a CMake subproject, through a
#                     declare_dependency over its target
#   cmake-dependency  the control: the subproject's own dependency(), which
#                     must give no working program (it fails to link the C++
#                     program and the C program does not run)
# usage: check-meson.sh WAY BUILD-DIR SOURCE-DIR WORK-DIR
set -euo pipefail
way=$1 build=$2 source=$(realpath "$3") work=$4
rm -rf "$work" && mkdir -p "$work/project/subprojects"
fail() { echo "FAIL: $*"; exit 1; }

cp "$source"/test/meson/* "$source/test/consumer/consumer.c" "$work/project/"
ln -s "$source" "$work/project/subprojects/zor_psr"
libdir=
if [ "$way" = pkg-config ]; then
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    libdir=$(dirname "$(find "$work/prefix" -name libzor_psr.so.1)")
    export PKG_CONFIG_PATH=$libdir/pkgconfig
fi
meson setup "$work/build" "$work/project" -Dway="$way" >"$work/setup.log" 2>&1 ||
    { cat "$work/setup.log"; fail "meson setup -Dway=$way"; }
status=0
ninja -C "$work/build" >"$work/build.log" 2>&1 || status=$?
ran=()
for program in consumer consumer-cpp; do
    if [ -x "$work/build/$program" ] && LD_LIBRARY_PATH=$libdir "$work/build/$program"; then
        ran+=("$program")
    fi
done
if [ "$way" = cmake-dependency ]; then
    grep -E -m3 'undefined reference|cannot find entry symbol' "$work/build.log" || true
    if [ "$status" -ne 0 ] && [ ${#ran[@]} -eq 0 ]; then
        echo "as expected, the CMake subproject's own dependency gives no working program"
        exit 0
    fi
    fail "the CMake subproject's own dependency built and ran: ${ran[*]:-nothing} (ninja exit $status)"
fi
[ "$status" -eq 0 ] || { tail -30 "$work/build.log"; fail "ninja -Dway=$way"; }
[ ${#ran[@]} -eq 2 ] || fail "with -Dway=$way only ${ran[*]:-nothing} ran"
echo "with -Dway=$way, Meson builds a C and a C++ program against the library, and both run"
