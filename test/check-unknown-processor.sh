#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tree configured for a processor that cmake/processors.jsonc has no
# row for (the host's compilers, told that they build for a VAX): with the
# tests, configure stops, naming the processor, the table and the way out;
# without them, the library builds on the portable sequences.
# usage: check-unknown-processor.sh SOURCE-DIR WORK-DIR C-COMPILER CXX-COMPILER
set -euo pipefail
source=$1 work=$2 cc=$3 cxx=$4
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }
configure() { # name [cmake options]
    local name=$1
    shift
    cmake -S "$source" -B "$work/$name" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=vax \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$work/$name.log" 2>&1
}

if configure with-tests; then
    fail "configured the tests for a processor that the table lacks"
fi
grep -Eq "knows no processor vax with [0-9]+-bit pointers" "$work/with-tests.log" &&
    grep -q "cmake/processors.jsonc has no row" "$work/with-tests.log" &&
    grep -q -- "-DBUILD_TESTING=OFF" "$work/with-tests.log" ||
    { cat "$work/with-tests.log"; fail "configure stopped without saying why"; }

configure library -DBUILD_TESTING=OFF || { cat "$work/library.log"; fail "the library alone does not configure"; }
grep -q "sequences from unix/generic" "$work/library.log" || fail "the library alone is not on the portable sequences"
cmake --build "$work/library" >>"$work/library.log" 2>&1 || { tail -30 "$work/library.log"; fail "the library alone does not build"; }
echo "a processor without a row stops the tests, saying why, and builds the library alone"
