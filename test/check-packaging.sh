#!/usr/bin/env bash
# Installs the built library into a scratch tree and packs it into .deb
# files, then builds and runs a user's program against each: the install
# tree through find_package and through pkg-config, and the packages
# unpacked with dpkg-deb (never installed into the system).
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

(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" >/dev/null)
runtime=$(ls "$scratch"/packages/libzor-psr1_*.deb)
dev=$(ls "$scratch"/packages/libzor-psr-dev_*.deb)
root=$scratch/root
for deb in "$runtime" "$dev"; do
    dpkg-deb -x "$deb" "$root"
done
# The runtime package holds the object and its soname link and nothing
# else; the development package holds the rest and depends on it.
contents=$(dpkg-deb -c "$runtime" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
case "$contents" in
    "./usr/lib/libzor_psr.so.1 ./usr/lib/libzor_psr.so.1.0.0 ") ;;
    *) echo "FAIL: libzor-psr1 holds $contents"; exit 1 ;;
esac
version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$dev" Depends)" = "libzor-psr1 (= $version)" ] || { echo "FAIL: libzor-psr-dev depends on '$(dpkg-deb -f "$dev" Depends)'"; exit 1; }
dpkg-deb -f "$runtime" Depends | grep -q '^libc6' || { echo "FAIL: libzor-psr1 does not depend on libc6"; exit 1; }
for field in Maintainer Section Description; do
    for deb in "$runtime" "$dev"; do
        [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "FAIL: $(basename "$deb") has no $field"; exit 1; }
    done
done
pkglib=$(dirname "$(find "$root" -name libzor_psr.so.1.0.0)")
from_cmake packages-cmake "$root/usr"
LD_LIBRARY_PATH=$pkglib run_consumer packages-cmake
from_pkg_config packages-pkg-config "$pkglib/pkgconfig"
LD_LIBRARY_PATH=$pkglib run_consumer packages-pkg-config
echo "the install tree and both packages build and run a user's program"
