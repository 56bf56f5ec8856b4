#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the built shared object: its names, what it exports, what it needs,
# and that it carries no load-time code and no text relocations. The checked
# build (--checked) calls the C library for its record and to report a
# misuse, and keeps its thread-local record where the loader placed it: a
# thread's first use of dynamic thread-local data calls malloc, which a
# signal handler must not.
# usage: check-shared-object.sh LIBRARY-FILE READELF [--cet] [--checked] [MACHINE FLAGS]
set -u
lib=$1 readelf=$2
shift 2
cet= checked=
while [ "${1:-}" = --cet ] || [ "${1:-}" = --checked ]; do
    case $1 in
        --cet) cet=1 ;;
        --checked) checked=1 ;;
    esac
    shift
done
machine=${1:-} flags=${2:-}
dir=$(dirname "$lib")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ "$(basename "$lib")" = libzor_psr.so.1.0.0 ] || fail "built file is $(basename "$lib")"
[ "$(readlink "$dir/libzor_psr.so.1")" = libzor_psr.so.1.0.0 ] || fail "libzor_psr.so.1 does not link to the built file"
[ "$(readlink "$dir/libzor_psr.so")" = libzor_psr.so.1 ] || fail "libzor_psr.so does not link to libzor_psr.so.1"

dynamic=$("$readelf" -d -W "$lib") || { echo "FAIL: readelf -d"; exit 1; }
soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$soname" = libzor_psr.so.1 ] || fail "soname is '$soname'"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "needs '$needed', not the C library alone"
for tag in INIT FINI INIT_ARRAY FINI_ARRAY PREINIT_ARRAY TEXTREL; do
    grep -q "($tag)" <<<"$dynamic" && fail "has $tag"
done
grep -E '\(FLAGS\)' <<<"$dynamic" | grep -q TEXTREL && fail "flags say TEXTREL"

# Exported symbols: everything defined and not local. POWER's ELFv2 marks
# functions with a local entry point in a field of its own. Each of the
# eight is defined at version ZOR_PSR_1.0; the GNU linker also lists the
# version node itself, as an absolute object of that name, and nothing else
# may stand beside them.
symbols=$("$readelf" --dyn-syms -W "$lib" | sed 's/\[<localentry>: [0-9]*\]//')
exported=$(awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $8 != "" { print $4, $5, ($7 == "ABS" ? "ABS" : "defined"), $8 }' <<<"$symbols" | sort)
expected=$( (printf 'FUNC GLOBAL defined %s@@ZOR_PSR_1.0\n' ZOR_AtomicCmpExchange ZOR_AtomicDecrement ZOR_AtomicExchange \
    ZOR_AtomicExchangeAdd ZOR_AtomicIncrement ZOR_EnterSpinLock ZOR_LeaveSpinLock ZOR_TryEnterSpinLock
    echo "OBJECT GLOBAL ABS ZOR_PSR_1.0") | sort)
if [ "$exported" != "$expected" ]; then
    fail "exports differ from the eight functions at ZOR_PSR_1.0:"
    diff <(echo "$expected") <(echo "$exported") | sed 's/^/    /'
fi
"$readelf" -V -W "$lib" | grep -qE "Index: [0-9]+ +Cnt: [0-9]+ +Name: ZOR_PSR_1.0$" ||
    fail "does not define the version ZOR_PSR_1.0"
# Only sched_yield may come from outside (a versioned undefined function).
imported=$(awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' <<<"$symbols" | sort -u | tr '\n' ' ')
if [ -n "$checked" ]; then
    # getpid, gettid, madvise and sysconf tell a fork; clock_gettime tells a
    # long wait, and the notice is written with the calls of the next line,
    # through a description that does not wait, with SIGPIPE blocked and
    # taken back, no cancellation point and errno kept; the rest report a
    # misuse and stop.
    allowed="abort clock_gettime fprintf getpid gettid madvise sched_yield stderr sysconf
             __errno_location close fstat open pthread_setcancelstate pthread_sigmask send sigaddset sigemptyset
             sigismember sigpending sigtimedwait write"
    for name in $imported; do
        grep -qw -- "$name" <<<"$allowed" || fail "calls out to $name"
    done
    grep -qw sched_yield <<<"$imported" || fail "does not import sched_yield"
else
    [ "$imported" = "sched_yield " ] || fail "calls out to '$imported'"
fi

if [ -n "$checked" ]; then
    dynamic_tls=$("$readelf" -r -W "$lib" | grep -oE 'R_[A-Z0-9_]*(DTPMOD|TLSDESC|TLSGD|TLSLD)[A-Z0-9_]*' | sort -u | tr '\n' ' ')
    [ -z "$dynamic_tls" ] || fail "has dynamic thread-local data: $dynamic_tls"
fi

comment=$("$readelf" -p .comment "$lib")
grep -q '_REENTRANT' <<<"$comment" || fail "not marked as built with _REENTRANT"
grep -q 'NDEBUG' <<<"$comment" || fail "not marked as built with NDEBUG"

if [ -n "$cet" ]; then
    "$readelf" -n -W "$lib" | grep -q "x86 feature: IBT, SHSTK" ||
        fail "not marked for indirect-branch tracking and shadow stacks (x86 feature: IBT, SHSTK)"
fi

if [ -n "$machine" ]; then
    header=$("$readelf" -h "$lib")
    grep -q "Class: *ELF32" <<<"$header" || fail "not ELF32"
    grep -q "Machine: *$machine\$" <<<"$header" || fail "machine is not $machine"
    grep -q "Flags: *$flags\$" <<<"$header" || fail "flags are not $flags"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of $lib failed"
    exit 1
fi
libraries="C library only"
[ -n "$checked" ] && libraries="the C library only, initial-exec thread-local data only"
echo "$lib: soname, links, eight exported functions at ZOR_PSR_1.0, $libraries, no load-time code, no text relocations${cet:+, IBT and SHSTK}"
