#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures, without building, the library for Solaris on SPARC with the
# SPARC cross compiler, and checks the link command that CMake writes for
# it: the map through -M, the soname through -h, -z text and -z defs, and
# none of the GNU linker's own options.
# usage: check-sunos-link.sh SOURCE-DIR C-COMPILER C++-COMPILER
set -u
source=$1 cc=$2 cxx=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source" -B "$scratch" -DCMAKE_SYSTEM_NAME=SunOS -DCMAKE_SYSTEM_PROCESSOR=sparc \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="-m32 -mcpu=v9" -DCMAKE_CXX_FLAGS="-m32 -mcpu=v9" \
      -DBUILD_TESTING=OFF -DZOR_BUILD_EXAMPLES=OFF >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; echo "FAIL: configure"; exit 1; }
line=$(cat "$scratch/CMakeFiles/zor_psr.dir/link.txt")
echo "link: $line"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
map=$(realpath "$source")/unix/zor_psr.map
grep -qF -- "-Wl,-M,$map" <<<"$line" || fail "the map is not given with -M"
grep -qE -- "-Wl,-h,?libzor_psr\.so\.1( |$)" <<<"$line" || fail "the soname is not given with -h libzor_psr.so.1"
grep -qF -- "-Wl,-z,text" <<<"$line" || fail "no -z text"
grep -qF -- "-Wl,-z,defs" <<<"$line" || fail "no -z defs"
for gnu in --version-script --as-needed "-z,relro" -nostartfiles; do
    grep -qF -- "$gnu" <<<"$line" && fail "has the GNU-only $gnu"
done
[ "$failures" -eq 0 ] || exit 1
echo "the SunOS link line is as required"
