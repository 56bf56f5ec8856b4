#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs doxygen over the public headers with every warning an error: each
# declaration needs its comment, each parameter and result theirs.
#
# usage: check-header-docs.sh SOURCE_DIR GENERATED_DIR WORK_DIR [--without-comment-of NAME]
#
# GENERATED_DIR holds the headers that the build writes (the version).
#
# With --without-comment-of, checks a copy of the headers from which the
# comment before NAME's declaration is taken out, and passes only if doxygen
# then names NAME: the control that shows the check can fail.
set -euo pipefail
source_dir=$1 generated=$2 work=$3 drop=${5:-}
rm -rf "$work" && mkdir -p "$work/public"
cp "$source_dir"/public/*.h "$source_dir"/public/*.hpp "$generated"/*.h "$work/public/"
if [ -n "$drop" ]; then
    # The comment block that ends on the line before the declaration goes.
    python3 - "$work/public/zor-psr.h" "$drop" <<'PY'
import re, sys
path, name = sys.argv[1:]
text = open(path).read()
new = re.sub(r"/\*\*(?:(?!\*/).)*\*/\n(?=[^\n]*\b" + re.escape(name) + r"\()", "", text, count=1, flags=re.S)
if new == text:
    sys.exit(f"no comment before {name} in {path}")
open(path, "w").write(new)
PY
fi
set +e
{ cat "$source_dir/docs/Doxyfile"; echo "INPUT = $work/public"; echo "OUTPUT_DIRECTORY = $work/out"; } |
    doxygen - > "$work/log" 2>&1
status=$?
set -e
cat "$work/log"
if [ -n "$drop" ]; then
    if [ $status -ne 0 ] && grep -q "$drop" "$work/log"; then
        echo "as expected, doxygen rejects the headers without the comment of $drop"
        exit 0
    fi
    echo "FAIL: doxygen accepted the headers without the comment of $drop (exit $status)"
    exit 1
fi
[ $status -eq 0 ] || { echo "FAIL: doxygen found undocumented declarations or comment errors"; exit 1; }
echo "every declaration in public/ is documented"
