#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds herd7 once from its source tarball into a cache shared by every
# build tree and later run, and prints the path of a herd7 command there.
# A lock keeps build trees that build it at the same time from building it
# twice; the tree is moved into place only once built, so an interrupted
# build leaves nothing that looks finished.
#
# usage: build-herd7.sh TARBALL CACHE_DIR [JOBS]
set -eu
tarball=$1 cache=$2 jobs=${3:-4}
name=$(basename "$tarball" .tar.gz)
tool=$cache/$name
mkdir -p "$cache"
exec 9>"$cache/$name.lock"
flock 9
if [ ! -x "$tool/bin/herd7" ]; then
    work=$(mktemp -d "$cache/$name.build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo "build-herd7: building $name in $work (about two minutes)" >&2
    tar xzf "$tarball" -C "$work"
    src=$work/$name
    # The tarball has no git history for the version script to read.
    (cd "$src" && sh ./version-gen.sh "$tool" >/dev/null &&
     dune build --profile release -j "$jobs" herd/herd.exe >&2)
    mkdir -p "$src/bin"
    cat >"$src/bin/herd7" <<EOF
#!/bin/sh
exec "$tool/_build/default/herd/herd.exe" -set-libdir "$tool/herd/libdir" "\$@"
EOF
    chmod +x "$src/bin/herd7"
    rm -rf "$tool"
    mv "$src" "$tool"
fi
echo "$tool/bin/herd7"
