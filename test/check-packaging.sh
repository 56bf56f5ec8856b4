#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built library into a scratch tree, and builds the Debian
# packages with dpkg-buildpackage and checks them with lintian; then builds
# and runs a user's program against each: the install tree through
# find_package and through pkg-config, and the packages unpacked with
# dpkg-deb (never installed into the system).
# usage: check-packaging.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
consumer=$source/test/consumer

run_consumer() { # how, prefix, libdir
    echo "--- $1"
    "$scratch/$1/consumer" || { echo "FAIL: the $1 consumer did not run"; exit 1; }
}

from_cmake() { # name prefix
    cmake -S "$consumer" -B "$scratch/$1" -DCMAKE_PREFIX_PATH="$2" >/dev/null
    cmake --build "$scratch/$1" >/dev/null
}

from_pkg_config() { # name pcdir
    mkdir -p "$scratch/$1"
    local flags
    flags=$(PKG_CONFIG_PATH=$2 PKG_CONFIG_LIBDIR=$2 pkg-config --cflags --libs zor_psr)
    if grep -q -- '-D' <<<"$flags"; then
        echo "FAIL: pkg-config adds definitions: $flags"
        exit 1
    fi
    # shellcheck disable=SC2086
    cc -Wall -Werror -o "$scratch/$1/consumer" "$consumer/consumer.c" $flags
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
prefix=$scratch/prefix
libdir=$(dirname "$(find "$prefix" -name libzor_psr.so.1.0.0)")
from_cmake installed-cmake "$prefix"
LD_LIBRARY_PATH=$libdir run_consumer installed-cmake
from_pkg_config installed-pkg-config "$libdir/pkgconfig"
LD_LIBRARY_PATH=$libdir run_consumer installed-pkg-config

# The Debian packages, built by Debian's own tools from a copy of the tree.
mkdir "$scratch/src"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/src" -xf -
if ! (cd "$scratch/src" && dpkg-buildpackage -us -uc -b >"$scratch/dpkg-buildpackage.log" 2>&1); then
    tail -40 "$scratch/dpkg-buildpackage.log"
    echo "FAIL: dpkg-buildpackage"
    exit 1
fi
echo "--- lintian"
status=0
report=$(lintian --fail-on error,warning "$scratch"/libzor-psr_*.changes 2>&1) || status=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors or warnings"; exit 1; }
echo "lintian: no error, no warning"
runtime=$(ls "$scratch"/libzor-psr1_*.deb)
dev=$(ls "$scratch"/libzor-psr-dev_*.deb)
ls "$scratch"/libzor-psr1-dbgsym_*.deb >/dev/null || { echo "FAIL: no -dbgsym package"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The runtime package holds the object and its soname link in the
# multiarch directory; the development package the rest, depending on it.
contents=$(dpkg-deb -c "$runtime" | awk '$1 !~ /^d/ { print $6 }' | grep -v '^./usr/share/doc/' | sort | tr '\n' ' ')
[ "$contents" = "./usr/lib/$multiarch/libzor_psr.so.1 ./usr/lib/$multiarch/libzor_psr.so.1.0.0 " ] ||
    { echo "FAIL: libzor-psr1 holds $contents"; exit 1; }
version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$dev" Depends)" = "libzor-psr1 (= $version)" ] || { echo "FAIL: libzor-psr-dev depends on '$(dpkg-deb -f "$dev" Depends)'"; exit 1; }
dpkg-deb -f "$runtime" Depends | grep -q '^libc6' || { echo "FAIL: libzor-psr1 does not depend on libc6"; exit 1; }
for deb in "$runtime" "$dev"; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || { echo "FAIL: $(basename "$deb") is not Multi-Arch: same"; exit 1; }
done
control=$scratch/control
dpkg-deb -e "$runtime" "$control"
grep -q '^libzor_psr 1 libzor-psr1' "$control/shlibs" || { echo "FAIL: no shlibs"; exit 1; }
grep -q 'ldconfig' "$control/triggers" || { echo "FAIL: no ldconfig trigger"; exit 1; }
grep -q 'ZOR_AtomicIncrement@ZOR_PSR_1.0' "$control/symbols" || { echo "FAIL: no symbols file"; exit 1; }
root=$scratch/root
for deb in "$runtime" "$dev"; do
    dpkg-deb -x "$deb" "$root"
done
pkglib=$root/usr/lib/$multiarch
# The distribution's flags (dpkg-buildflags: -O2, the stack protector,
# fortification) must leave the sequences as the build makes them.
check=$source/test/check-disassembly.py
python3 "$check" x86_64 objdump "$pkglib/libzor_psr.so.1.0.0" --counts >"$scratch/package-check"
python3 "$check" x86_64 objdump "$build/libzor_psr.so.1.0.0" --counts >"$scratch/build-check"
grep ' instructions$' "$scratch/package-check" >"$scratch/package-counts"
grep ' instructions$' "$scratch/build-check" >"$scratch/build-counts"
[ "$(wc -l <"$scratch/package-counts")" -eq 8 ] || { cat "$scratch/package-check"; echo "FAIL: no counts"; exit 1; }
if ! diff "$scratch/build-counts" "$scratch/package-counts"; then
    echo "FAIL: the packaged object's sequences differ from the build's"
    exit 1
fi
echo "the packaged object has the build's instruction counts:"
sed 's/^/    /' "$scratch/package-counts"
from_cmake packages-cmake "$root/usr"
LD_LIBRARY_PATH=$pkglib run_consumer packages-cmake
from_pkg_config packages-pkg-config "$pkglib/pkgconfig"
LD_LIBRARY_PATH=$pkglib run_consumer packages-pkg-config
echo "the install tree and the Debian packages build and run a user's program"
