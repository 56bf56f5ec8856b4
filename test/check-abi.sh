#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the interface of a library built with debugging information with
# the stored baseline. With --expect-change (for a copy with a type changed
# in its header) it passes only if abidiff reports an ABI change that names
# the given function.
# usage: check-abi.sh ABIDIFF BASELINE LIBRARY HEADERS-DIR [--expect-change FUNCTION]
set -u
abidiff=$1 baseline=$2 lib=$3 headers=$4
expect=
[ "${5:-}" = --expect-change ] && expect=$6
[ -f "$baseline" ] || { echo "FAIL: no baseline $baseline"; exit 1; }
report=$("$abidiff" --headers-dir2 "$headers" "$baseline" "$lib" 2>&1)
status=$?
echo "$report"
# abidiff's status is a bit set: 1 error, 2 usage, 4 an ABI change, 8 an
# incompatible one.
if [ $((status & 3)) -ne 0 ]; then
    echo "FAIL: abidiff could not compare (status $status)"
    exit 1
fi
if [ -n "$expect" ]; then
    if [ $((status & 12)) -ne 0 ] && grep -q "'function .*$expect" <<<"$report"; then
        echo "as expected, abidiff reports the change in $expect (status $status)"
        exit 0
    fi
    echo "FAIL: abidiff reports no change in $expect (status $status)"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "FAIL: the interface differs from $baseline (status $status)."
    echo "If the change is deliberate, give it a new version node in unix/zor_psr.map and write"
    echo "the baseline again: cmake --build BUILD-DIR --target abi-baseline"
    exit 1
fi
echo "$lib: the interface matches $baseline"
