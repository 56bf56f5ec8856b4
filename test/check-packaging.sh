#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages and the install tree, as a packager and a user meet
# them. One build of the source and binary packages, by Debian's own tools
# from a copy of the tree, serves the other steps:
#   build         dpkg-buildpackage -S, then -b, into PACKAGES/first
#   binary        lintian on the binary packages, their contents, and a
#                 user's program built against the install tree and the
#                 unpacked packages, through find_package and pkg-config
#   source        lintian on the source package
#   reproducible  the binary packages built again elsewhere, with another
#                 time zone, locale and umask, must be identical
#   cross         the build dependencies hold for a cross build to arm64,
#                 and debian/rules builds the object with the cross compiler
#   autopkgtest   debian/tests run by autopkgtest in a bookworm chroot made
#                 by mmdebstrap, with the packages installed in it
# Every build starts from a copy of the tracked files alone, so that a build
# tree inside the source tree (cmake -B b) is not packaged.
# usage: check-packaging.sh STEP BUILD-DIR SOURCE-DIR
set -euo pipefail
step=$1 build=$(realpath "$2") source=$(realpath "$3")
packages=$build/packaging
first=$packages/first
scratch=$(mktemp -d)
# Never removes a tree with something mounted in it (a chroot's /proc).
cleanup() {
    if grep -q " $scratch/" /proc/mounts; then
        echo "left $scratch in place: something is mounted in it"
    else
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT
consumer=$source/test/consumer
skip=77  # SKIP_RETURN_CODE of the autopkgtest step

fail() { echo "FAIL: $*"; exit 1; }

# Copies the files that git tracks, as they are in the working tree, to DIR;
# a tree that is not a git checkout is copied whole but for build/.
copy_tree() {
    mkdir -p "$1"
    if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        # A tracked file deleted in the working tree is left out.
        git -C "$source" ls-files -z | tar -C "$source" --null --ignore-failed-read -T - -cf - |
            tar -C "$1" -xf -
    else
        tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
    fi
}

# Runs dpkg-buildpackage with ARGS in the tree at DIR, its log beside it.
buildpackage() { # dir args...
    local dir=$1
    shift
    if ! (cd "$dir" && dpkg-buildpackage -us -uc "$@" >"$dir.log" 2>&1); then
        tail -40 "$dir.log"
        fail "dpkg-buildpackage $*"
    fi
}

lint() { # what files...
    local what=$1 status=0 report
    shift
    report=$(lintian --fail-on error,warning "$@" 2>&1) || status=$?
    grep -v 'running with root privileges' <<<"$report" || true
    [ "$status" -eq 0 ] || fail "lintian reports errors or warnings on the $what"
    echo "lintian: no error, no warning on the $what"
}

debs() { # dir: the binary packages in it, one a line
    ls "$1"/libzor-psr1_*.deb "$1"/libzor-psr-dev_*.deb "$1"/libzor-psr1-dbgsym_*.deb
}

run_consumer() { # how
    echo "--- $1"
    "$scratch/$1/consumer" || fail "the $1 consumer did not run"
}

from_cmake() { # name prefix
    cmake -S "$consumer" -B "$scratch/$1" -DCMAKE_PREFIX_PATH="$2" >/dev/null
    cmake --build "$scratch/$1" >/dev/null
}

from_pkg_config() { # name pcdir [pkg-config options]
    mkdir -p "$scratch/$1"
    local flags major minor patch
    flags=$(PKG_CONFIG_PATH=$2 PKG_CONFIG_LIBDIR=$2 pkg-config "${@:3}" --cflags --libs zor_psr)
    grep -q -- '-D' <<<"$flags" && fail "pkg-config adds definitions: $flags"
    # The consumer compiles only if the header's version is the .pc file's.
    IFS=. read -r major minor patch < <(PKG_CONFIG_PATH=$2 PKG_CONFIG_LIBDIR=$2 pkg-config --modversion zor_psr)
    # shellcheck disable=SC2086
    cc -Wall -Werror -DZOR_EXPECTED_VERSION_MAJOR="$major" -DZOR_EXPECTED_VERSION_MINOR="$minor" \
       -DZOR_EXPECTED_VERSION_PATCH="$patch" -o "$scratch/$1/consumer" "$consumer/consumer.c" $flags
}

build_step() {
    rm -rf "$first"
    copy_tree "$first/libzor-psr"
    buildpackage "$first/libzor-psr" -S
    buildpackage "$first/libzor-psr" -b
    ls "$first"/libzor-psr_*.dsc >/dev/null || fail "no source package"
    debs "$first" >/dev/null || fail "a binary package is missing"
    (cd "$first" && ls -- *.dsc *.deb)
}

binary_step() {
    cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
    local prefix=$scratch/prefix libdir
    libdir=$(dirname "$(find "$prefix" -name libzor_psr.so.1.0.0)")
    from_cmake installed-cmake "$prefix"
    LD_LIBRARY_PATH=$libdir run_consumer installed-cmake
    from_pkg_config installed-pkg-config "$libdir/pkgconfig"
    LD_LIBRARY_PATH=$libdir run_consumer installed-pkg-config
    # The README's uninstall: every file that the manifest lists, removed.
    xargs -d '\n' rm -f <"$build/install_manifest.txt"
    local left
    left=$(find "$prefix" -type f -o -type l)
    [ -z "$left" ] || fail "the uninstall from install_manifest.txt left $left"
    echo "removing the files of install_manifest.txt leaves no file of the install"

    echo "--- lintian"
    lint "binary packages" "$first"/libzor-psr_*_"$(dpkg-architecture -qDEB_HOST_ARCH)".changes
    local runtime dev multiarch contents version control root pkglib check
    runtime=$(ls "$first"/libzor-psr1_*.deb)
    dev=$(ls "$first"/libzor-psr-dev_*.deb)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    # The runtime package holds the object and its soname link in the
    # multiarch directory; the development package the rest, depending on it.
    contents=$(dpkg-deb -c "$runtime" | awk '$1 !~ /^d/ { print $6 }' | grep -v '^./usr/share/doc/' | sort | tr '\n' ' ')
    [ "$contents" = "./usr/lib/$multiarch/libzor_psr.so.1 ./usr/lib/$multiarch/libzor_psr.so.1.0.0 " ] ||
        fail "libzor-psr1 holds $contents"
    version=$(dpkg-deb -f "$runtime" Version)
    [ "$(dpkg-deb -f "$dev" Depends)" = "libzor-psr1 (= $version)" ] ||
        fail "libzor-psr-dev depends on '$(dpkg-deb -f "$dev" Depends)'"
    dpkg-deb -f "$runtime" Depends | grep -q '^libc6' || fail "libzor-psr1 does not depend on libc6"
    for deb in "$runtime" "$dev"; do
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
    done
    control=$scratch/control
    dpkg-deb -e "$runtime" "$control"
    grep -q '^libzor_psr 1 libzor-psr1' "$control/shlibs" || fail "no shlibs"
    grep -q 'ldconfig' "$control/triggers" || fail "no ldconfig trigger"
    grep -q 'ZOR_AtomicIncrement@ZOR_PSR_1.0' "$control/symbols" || fail "no symbols file"
    root=$scratch/root
    for deb in "$runtime" "$dev"; do
        dpkg-deb -x "$deb" "$root"
    done
    pkglib=$root/usr/lib/$multiarch
    # The distribution's flags (dpkg-buildflags: -O2, the stack protector,
    # fortification) must leave the sequences as the build makes them.
    check=$source/test/check-disassembly.py
    export PYTHONPATH=$source/test:$source/docs
    python3 "$check" x86_64 objdump "$pkglib/libzor_psr.so.1.0.0" --counts >"$scratch/package-check"
    python3 "$check" x86_64 objdump "$build/libzor_psr.so.1.0.0" --counts >"$scratch/build-check"
    grep ' instructions$' "$scratch/package-check" >"$scratch/package-counts"
    grep ' instructions$' "$scratch/build-check" >"$scratch/build-counts"
    [ "$(wc -l <"$scratch/package-counts")" -eq 8 ] || { cat "$scratch/package-check"; fail "no counts"; }
    diff "$scratch/build-counts" "$scratch/package-counts" || fail "the packaged object's sequences differ from the build's"
    echo "the packaged object has the build's instruction counts:"
    sed 's/^/    /' "$scratch/package-counts"
    # Installed, the package's pkg-config file gives the library alone: its
    # headers and object lie in the system's own directories, which
    # pkg-config leaves out only where they are written as such.
    local pc_flags
    pc_flags=$(PKG_CONFIG_LIBDIR=$pkglib/pkgconfig pkg-config --cflags --libs zor_psr)
    [ "$(echo $pc_flags)" = "-lzor_psr" ] || fail "the package's pkg-config file gives '$pc_flags', not -lzor_psr"
    echo "the package's pkg-config file gives: $pc_flags"
    # Its documents tell of the checked build, and every file that the README
    # links to is beside it, under the name it links to.
    local docdir=$root/usr/share/doc/libzor-psr-dev doc link missing=
    for doc in README.md docs/tools.md; do
        grep -q 'ZOR_CHECKED' "$docdir/$doc" || fail "libzor-psr-dev has no $doc that tells of the checked build"
    done
    echo "libzor-psr-dev holds README.md and docs/tools.md, which tell of the checked build"
    for link in $(grep -oE '\]\([^) ]+\)' "$docdir/README.md" | sed -E 's/^\]\(//; s/\)$//; s/#.*//' |
                  grep -vE '^([a-z]+:|$)' | sort -u); do
        [ -e "$docdir/$link" ] || missing+=" $link"
    done
    [ -z "$missing" ] || fail "the packaged README links to what libzor-psr-dev does not hold:$missing"
    echo "every file that the packaged README links to is in libzor-psr-dev"
    [ -f "$docdir/examples/counter.cpp" ] || fail "libzor-psr-dev does not hold the example"
    # man finds the overview page.
    MANPATH=$root/usr/share/man man -w zor_psr >/dev/null || fail "man zor_psr finds no page in libzor-psr-dev"
    echo "man zor_psr finds its page in libzor-psr-dev"
    from_cmake packages-cmake "$root/usr"
    LD_LIBRARY_PATH=$pkglib run_consumer packages-cmake
    # Unpacked elsewhere, it is read with its prefix moved there.
    from_pkg_config packages-pkg-config "$pkglib/pkgconfig" --define-variable=prefix="$root/usr"
    LD_LIBRARY_PATH=$pkglib run_consumer packages-pkg-config
    echo "the install tree and the Debian packages build and run a user's program"
}

source_step() {
    lint "source package" "$first"/libzor-psr_*.dsc
}

reproducible_step() {
    # Another path, of another depth and name, another time zone, locale and
    # umask: whatever of these leaks into a package changes its checksum.
    local second=$packages/second/elsewhere/deeper
    rm -rf "$packages/second"
    copy_tree "$second/src"
    (umask 0027 && export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 && buildpackage "$second/src" -b)
    local differ=0 name
    for deb in $(debs "$first"); do
        name=$(basename "$deb")
        [ -f "$second/$name" ] || fail "the second build made no $name"
        if cmp -s "$deb" "$second/$name"; then
            echo "identical: $name $(sha256sum <"$deb" | cut -d' ' -f1)"
        else
            echo "differs:   $name $(sha256sum <"$deb" | cut -d' ' -f1) and $(sha256sum <"$second/$name" | cut -d' ' -f1)"
            differ=1
        fi
    done
    [ "$differ" -eq 0 ] || fail "the packages are not reproducible (diffoscope shows where two of them differ)"
    rm -rf "$packages/second"
    echo "two builds in different directories made identical packages"
}

cross_step() {
    # dpkg-buildpackage -a arm64 first checks the build dependencies for the
    # host: one on the compiler asks for the arm64 compiler package, which a
    # cross build cannot install (the cross compiler comes from
    # crossbuild-essential-arm64). The check must reject that here, so that
    # its pass on the package's own list means something.
    local control=$scratch/control-with-compiler status=0
    sed -E 's/^(Build-Depends: .*)$/\1, g++ (>= 4:10)/' "$source/debian/control" >"$control"
    dpkg-checkbuilddeps -a arm64 "$control" >"$scratch/check.log" 2>&1 || status=$?
    cat "$scratch/check.log"
    [ "$status" -ne 0 ] && grep -q 'Unmet build dependencies: g++' "$scratch/check.log" ||
        fail "dpkg-checkbuilddeps -a arm64 did not reject a build dependency on g++"
    dpkg-checkbuilddeps -a arm64 "$source/debian/control" || fail "the build dependencies do not hold for arm64"
    echo "the build dependencies hold for a cross build to arm64"
    # The package's build itself, by debian/rules, with the arm64 cross
    # compiler: the object it makes is an aarch64 one.
    local dir=$packages/cross/libzor-psr object
    rm -rf "$packages/cross"
    copy_tree "$dir"
    (cd "$dir" && dpkg-architecture -a arm64 -c debian/rules build-arch >"$dir.log" 2>&1) ||
        { tail -30 "$dir.log"; fail "debian/rules build-arch for arm64"; }
    object=$(find "$dir" -name libzor_psr.so.1.0.0 | head -1)
    [ -n "$object" ] && readelf -h "$object" | grep -q 'Machine: *AArch64' ||
        fail "the arm64 build made no aarch64 object"
    rm -rf "$packages/cross"
    echo "debian/rules builds the library for arm64 with the cross compiler"
}

# The chroot: Debian's bookworm with what the tests depend on and what
# autopkgtest itself needs, made once and kept beside the build for a week.
chroot_tarball() {
    local depends key tarball
    depends=$(sed -n 's/^Depends: *//p' "$source/debian/tests/control" | tr ',' '\n' | sed 's/^ *//; s/ *$//' |
              grep -v '^libzor-psr' | sort -u | tr '\n' ',')
    depends="apt-utils,dpkg-dev,${depends%,}"
    key=$(printf 'bookworm %s' "$depends" | sha256sum | cut -c1-12)
    tarball=$packages/chroot-bookworm-$key.tar.zst
    if [ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
        rm -f "$packages"/chroot-bookworm-*.tar.zst
        if ! mmdebstrap --variant=apt --include="$depends" bookworm "$tarball.new.tar.zst" >"$scratch/mmdebstrap.log" 2>&1; then
            return 1
        fi
        mv "$tarball.new.tar.zst" "$tarball"
    fi
    echo "$tarball"
}

autopkgtest_step() {
    local why=
    [ "$(id -u)" -eq 0 ] || why="autopkgtest's chroot needs root"
    for tool in mmdebstrap autopkgtest zstd; do
        [ -n "$why" ] || command -v "$tool" >/dev/null || why="$tool is not installed"
    done
    local tarball=
    if [ -z "$why" ]; then
        if ! tarball=$(chroot_tarball); then
            tail -5 "$scratch/mmdebstrap.log"
            why="mmdebstrap could not make a bookworm chroot (no network to Debian's mirror?)"
        fi
    fi
    if [ -n "$why" ]; then
        echo "SKIP: $why"
        exit "$skip"
    fi
    echo "chroot: $tarball"
    local root=$scratch/chroot
    mkdir "$root"
    tar -C "$root" -xf "$tarball"
    local status=0
    (cd "$first" && autopkgtest libzor-psr_*.dsc libzor-psr1_*.deb libzor-psr-dev_*.deb -- chroot "$root") \
        >"$scratch/autopkgtest.log" 2>&1 || status=$?
    sed -n '/@@@@ summary/,/^autopkgtest .*resetting/p' "$scratch/autopkgtest.log" | grep -v '^autopkgtest ' || true
    if [ "$status" -ne 0 ]; then
        tail -40 "$scratch/autopkgtest.log"
        fail "autopkgtest exited with $status"
    fi
    for test in pkg-config-consumer cmake-consumer; do
        grep -qE "^$test +PASS" "$scratch/autopkgtest.log" || fail "$test did not pass"
    done
    echo "autopkgtest: both consumers pass against the installed packages"
}

case $step in
    build) build_step ;;
    binary) binary_step ;;
    source) source_step ;;
    reproducible) reproducible_step ;;
    autopkgtest) autopkgtest_step ;;
    cross) cross_step ;;
    *) echo "usage: check-packaging.sh build|binary|source|reproducible|autopkgtest|cross BUILD-DIR SOURCE-DIR" >&2; exit 2 ;;
esac
