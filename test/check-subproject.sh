#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library taken into a user's project by add_subdirectory
# (test/subproject/): the project keeps its own build type, even none, and
# its own man-pages target, its program builds and runs, and its install
# holds its own files alone; with -DZOR_INSTALL=ON it holds the library's
# too. A parent that exports a library linked PUBLIC to zor_psr::zor_psr
# does not configure without ZOR_INSTALL=ON, and with it installs a package
# that a program of its own finds, with the library's, and runs.
# usage: check-subproject.sh SOURCE-DIR WORK-DIR C-COMPILER CXX-COMPILER
set -euo pipefail
source=$(realpath "$1") work=$2 cc=$3 cxx=$4
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

configure() { # name [cmake options]
    local build=$work/$1
    shift
    cmake -S "$source/test/subproject" -B "$build" -DZOR_SOURCE_DIR="$source" \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$build.log" 2>&1
}

parent() { # name [cmake options]
    local build=$work/$1
    configure "$@" || { cat "$build.log"; fail "the parent project does not configure"; }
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

# The export of a library linked PUBLIC needs the library's own export set.
if configure exports-alone -DPARENT_EXPORTS=ON; then
    fail "a parent that exports a library linked PUBLIC to zor_psr configured without ZOR_INSTALL=ON"
fi
grep -q 'requires target "zor_psr" that is not in any export set' "$work/exports-alone.log" ||
    { cat "$work/exports-alone.log"; fail "the parent's export failed for another reason"; }
echo "without ZOR_INSTALL=ON, the parent's export of a library linked PUBLIC to zor_psr fails, as documented"
parent exports -DPARENT_EXPORTS=ON -DZOR_INSTALL=ON
prefix=$work/exports-prefix
cmake -S "$source/test/subproject/downstream" -B "$work/downstream" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/downstream.log" 2>&1 &&
    cmake --build "$work/downstream" >>"$work/downstream.log" 2>&1 ||
    { cat "$work/downstream.log"; fail "a program does not build against the parent's installed package"; }
LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name libzor_psr.so.1)") "$work/downstream/downstream" ||
    fail "the program built against the parent's package does not run"
echo "with ZOR_INSTALL=ON the parent exports its library, and a program finds its package and the library's"
