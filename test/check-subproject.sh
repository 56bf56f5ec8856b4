#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library taken into a user's project by add_subdirectory
# (test/subproject/): the project keeps its own build type, even none, its
# program builds and runs, and its install holds its own files alone; with
# -DZOR_INSTALL=ON it holds the library's too.
# usage: check-subproject.sh SOURCE-DIR WORK-DIR C-COMPILER CXX-COMPILER
set -euo pipefail
source=$(realpath "$1") work=$2 cc=$3 cxx=$4
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

parent() { # name [cmake options]
    local build=$work/$1
    shift
    cmake -S "$source/test/subproject" -B "$build" -DZOR_SOURCE_DIR="$source" \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$build.log" 2>&1 ||
        { cat "$build.log"; fail "the parent project does not configure"; }
    cmake --build "$build" >>"$build.log" 2>&1 || { tail -30 "$build.log"; fail "the parent project does not build"; }
    "$build/consumer" || fail "the parent's program does not run"
    cmake --install "$build" --prefix "$work/$(basename "$build")-prefix" >/dev/null
}

installed() { # name: the files of its install, one a line
    (cd "$work/$1-prefix" && find . -type f -o -type l | sort)
}

parent plain
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/plain/CMakeCache.txt")
[ -z "$type" ] || fail "the parent set no build type, and has '$type'"
echo "the parent's build type is still its own (none)"
files=$(installed plain)
[ "$files" = "./bin/consumer" ] || fail "the parent's install holds more than its program:
$files"
echo "the parent's install holds its program alone"

parent with-install -DZOR_INSTALL=ON
files=$(installed with-install)
for want in include/zor-psr.h include/zor-psr.hpp libzor_psr.so.1 zor_psr.pc zor_psrConfig.cmake \
            man3/ZOR_EnterSpinLock.3.gz; do
    grep -q "/$want\$" <<<"$files" || fail "with ZOR_INSTALL=ON the install has no $want:
$files"
done
echo "with ZOR_INSTALL=ON it holds the library's files too"
