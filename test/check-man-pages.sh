#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every function (the eight and the header's reader) has its page, each
# formats without a warning, and each alias page leads to a page that names
# the function.
# usage: check-man-pages.sh MAN-DIR (the built .3.gz pages)
set -u
dir=$1
failures=0
for name in ZOR_AtomicIncrement ZOR_AtomicDecrement ZOR_AtomicExchange ZOR_AtomicExchangeAdd \
            ZOR_AtomicCmpExchange ZOR_AtomicRead ZOR_EnterSpinLock ZOR_TryEnterSpinLock ZOR_LeaveSpinLock; do
    page=$dir/$name.3.gz
    if [ ! -f "$page" ]; then
        echo "FAIL: no page for $name"; failures=$((failures + 1)); continue
    fi
    # An alias page holds only a .so request; man resolves it against the
    # man3 directory beside it.
    target=$(zcat "$page" | sed -n 's|^\.so man3/\(.*\)$|\1|p')
    [ -n "$target" ] && page=$dir/$target.gz
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "FAIL: $name: $warnings"; failures=$((failures + 1))
    fi
    for section in SYNOPSIS "RETURN VALUE" "MEMORY ORDERING" EXAMPLES; do
        MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q "^$section" \
            || { echo "FAIL: $name: no $section"; failures=$((failures + 1)); }
    done
    MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q "$name" \
        || { echo "FAIL: $name is not on its page"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || exit 1
echo "nine pages, no warnings"
