#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every function (the eight and the header's reader and writer) has its
# page, the library its overview page (man zor_psr), which names every
# function; each formats without a warning, and each alias page leads to a
# page that names the function. No identifier of a NAME line is hyphenated
# where man breaks the line, at any of several widths: mandb and a reader
# would take the halves for two words.
# usage: check-man-pages.sh MAN-DIR [--without-hyphenation-guard]
#   MAN-DIR holds the built .3.gz pages. With --without-hyphenation-guard,
#   checks copies of the pages with the \% before each NAME identifier
#   taken out, and passes only if an identifier is then hyphenated: the
#   control.
set -u
dir=$1
functions=(ZOR_AtomicIncrement ZOR_AtomicDecrement ZOR_AtomicExchange ZOR_AtomicExchangeAdd
           ZOR_AtomicCmpExchange ZOR_AtomicRead ZOR_AtomicWrite ZOR_EnterSpinLock ZOR_TryEnterSpinLock
           ZOR_LeaveSpinLock)
pages=(zor_psr ZOR_AtomicIncrement ZOR_EnterSpinLock)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
render() { MANWIDTH=${2:-80} man -E UTF-8 -l "$1" 2>/dev/null; }

# The identifiers of each page's NAME line, whole at every width.
hyphenated() { # page.3.gz: prints each identifier of its NAME line that is broken
    local page=$1 width ids text
    ids=$(zcat "$page" | sed -n '/^\.SH NAME/,/^\.SH/{/^\.SH/!p}' | sed 's/\\%//g; s/\\-/-/g' |
          grep -oE '\b[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]+\b' | sort -u)
    for width in 80 60 40; do
        text=$(render "$page" "$width" | sed -n '/^NAME/,/^[A-Z]/{/^[A-Z]/!p}' | tr '\n' ' ')
        for id in $ids; do
            grep -qE "(^|[^A-Za-z0-9_])$id([^A-Za-z0-9_]|$)" <<<"$text" || echo "$id (at $width columns)"
        done
    done
}

if [ "${2:-}" = --without-hyphenation-guard ]; then
    copy=$(mktemp -d)
    trap 'rm -rf "$copy"' EXIT
    broken=
    for name in "${pages[@]}"; do
        zcat "$dir/$name.3.gz" | sed '/^\.SH NAME/,/^\.SH/s/\\%//g' | gzip -9n >"$copy/$name.3.gz"
        broken+=$(hyphenated "$copy/$name.3.gz" | sed "s/^/$name: /")$'\n'
    done
    if grep -q . <<<"$broken"; then
        echo "as expected, without the guard an identifier of a NAME line is hyphenated:"
        grep . <<<"$broken" | sed 's/^/    /'
        exit 0
    fi
    echo "FAIL: without the guard, no identifier of a NAME line is hyphenated at any width"
    exit 1
fi

for name in "${functions[@]}" zor_psr; do
    page=$dir/$name.3.gz
    if [ ! -f "$page" ]; then
        fail "no page for $name"; continue
    fi
    # An alias page holds only a .so request; man resolves it against the
    # man3 directory beside it.
    target=$(zcat "$page" | sed -n 's|^\.so man3/\(.*\)$|\1|p')
    [ -n "$target" ] && page=$dir/$target.gz
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$name: $warnings"
    if [ "$name" = zor_psr ]; then
        sections=(NAME SYNOPSIS DESCRIPTION "SEE ALSO")
    else
        sections=(SYNOPSIS "RETURN VALUE" "MEMORY ORDERING" EXAMPLES)
    fi
    for section in "${sections[@]}"; do
        render "$page" | grep -q "^$section" || fail "$name: no $section"
    done
    render "$page" | grep -q "$name" || fail "$name is not on its page"
done
for function in "${functions[@]}"; do
    render "$dir/zor_psr.3.gz" 200 | grep -qE "\b$function\b" || fail "the overview page does not name $function"
done
for name in "${pages[@]}"; do
    while read -r id; do
        [ -z "$id" ] || fail "$name: the NAME line's $id is hyphenated"
    done < <(hyphenated "$dir/$name.3.gz")
done
[ "$failures" -eq 0 ] || exit 1
echo "${#functions[@]} function pages and the overview, no warnings, no hyphenated identifier in a NAME line"
