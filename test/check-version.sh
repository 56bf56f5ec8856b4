#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The header's version macros against the CMake package: the build is
# installed into a scratch prefix, and test/consumer, which compiles only if
# zor-psr.h says the version that find_package found, is built against it
# and run. With --edit-patch, the installed header's patch version is
# changed first, and the consumer must fail to compile, saying why.
# usage: check-version.sh BUILD-DIR SOURCE-DIR WORK-DIR C-COMPILER [--edit-patch]
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4 edit=${5:-}
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
header=$(find "$work/prefix" -name zor-psr-version.h)
[ -n "$header" ] || fail "the install has no zor-psr-version.h"
if [ "$edit" = --edit-patch ]; then
    sed -i -E 's/^(#define ZOR_PSR_VERSION_PATCH ).*/\19999/' "$header"
    grep -q '^#define ZOR_PSR_VERSION_PATCH 9999$' "$header" || fail "could not edit $header"
fi
grep '^#define ZOR_PSR_VERSION_' "$header"
cmake -S "$source/test/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$work/prefix" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the consumer does not configure"; }
status=0
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || status=$?
if [ "$edit" = --edit-patch ]; then
    cat "$work/build.log"
    if [ "$status" -ne 0 ] && grep -q "are not the version of the package that found it" "$work/build.log"; then
        echo "as expected, the consumer does not compile against a header with another version"
        exit 0
    fi
    fail "the consumer compiled against a header whose version is not the package's"
fi
[ "$status" -eq 0 ] || { cat "$work/build.log"; fail "the consumer does not build"; }
libdir=$(dirname "$(find "$work/prefix" -name libzor_psr.so.1)")
LD_LIBRARY_PATH=$libdir "$work/consumer/consumer" || fail "the consumer does not run"
echo "the header's version macros are the CMake package's"
