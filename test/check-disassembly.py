#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reads the eight exported functions from the library's disassembly and
checks the instruction sequences: which atomic instructions, which barriers
and where, which reads are repeated, and which functions are true leaves.

usage: check-disassembly.py RULES OBJDUMP LIBRARY [--counts] [--expect-failures=F1,F2...]
                            [--write-docs=PAGE | --check-docs=PAGE]
                            [--readelf=READELF]  (for MIPS; else beside OBJDUMP)

RULES is a rule key of the table of processors (cmake/processors.jsonc).
With --expect-failures (for a copy with an ordering taken out), it passes
only if the checks fail for exactly the functions named. --counts prints
each function's instruction count; --write-docs writes them as the table
between PAGE's "<!-- ARCH instruction counts: begin -->" and "... end -->"
markers, and --check-docs fails where that table differs from them.
"""
import re
import subprocess
import sys

from disassembly import FUNCTIONS, annotate_got_loads, disassemble
import docblock
import processors


class Checker:
    def __init__(self):
        self.failures = []

    def expect(self, condition, function, message):
        if not condition:
            self.failures.append(f"{function}: {message}")


# --- SPARC V8+ and 64-bit SPARC --------------------------------------------
#
# One set of rules for both: the words are 32 bits in either process, and a
# 64-bit access in place of a 32-bit one (ldx, casx, clrx) fails them.

RELEASE = frozenset({"LoadStore", "StoreStore"})
STORE_COMPLETION = frozenset({"StoreLoad", "StoreStore"})


def membar_kind(insn):
    return frozenset(m.lstrip("#") for m in insn.operands.replace(" ", "").split("|"))


def branch_target(insn):
    target = re.search(r"\b([0-9a-f]+) <", insn.operands)
    return int(target.group(1), 16) if target else None


def is_branch(insn):
    return insn.mnemonic.startswith("b") and branch_target(insn) is not None


def loops(body):
    """The backward branches of a function, each with the instructions that
    its loop covers (from its target to it, delay slot included)."""
    found = []
    for i, insn in enumerate(body):
        target = branch_target(insn) if is_branch(insn) else None
        if target is not None and target <= insn.address:
            found.append((insn, [x for x in body[: i + 2] if x.address >= target]))
    return found


def names(body):
    return [insn.mnemonic for insn in body]


def index_of(body, mnemonic, start=0):
    for i in range(start, len(body)):
        if body[i].mnemonic == mnemonic:
            return i
    return None


def check_sparc(functions, c):
    for name in FUNCTIONS:
        c.expect(name in functions, name, "not found in the disassembly")
    if c.failures:
        return
    membars = {n: [(i, membar_kind(x)) for i, x in enumerate(b) if x.mnemonic == "membar"]
               for n, b in functions.items()}

    for name in FUNCTIONS:
        body = functions[name]
        if name == "ZOR_EnterSpinLock":
            continue
        # A true leaf: no register window, no call, and it returns with retl.
        c.expect(not {"save", "restore", "call", "jmpl", "return"} & set(names(body)), name,
                 f"is not a leaf routine: {names(body)}")
        c.expect("retl" in names(body), name, "does not return with retl")

    for name in ("ZOR_AtomicIncrement", "ZOR_AtomicDecrement"):
        body = functions[name]
        c.expect(names(body).count("cas") == 1, name, "needs exactly one cas")
        c.expect(not membars[name], name, "must place no barrier")
        c.expect(names(body).count("ld") == 1, name, "must read the word once")
        retries = loops(body)
        c.expect(len(retries) == 1, name, "needs one retry loop")
        for branch, loop in retries:
            c.expect("cas" in names(loop), name, "retry loop does not contain the cas")
            c.expect("ld" not in names(loop), name, "retry reads the word again instead of reusing the cas result")
            c.expect(branch.mnemonic.endswith(",pn"), name, f"retry branch '{branch.mnemonic}' is not predicted not taken")

    name = "ZOR_AtomicExchange"
    body = functions[name]
    swap = index_of(body, "swap")
    c.expect(names(body).count("swap") == 1 and "cas" not in names(body), name, "must be one swap")
    c.expect([kind for _, kind in membars[name]] == [STORE_COMPLETION], name,
             "needs exactly one barrier, the store-completion one")
    c.expect(swap is not None and membars[name] and membars[name][0][0] == swap + 1, name,
             "the store-completion barrier must follow the swap directly")

    name = "ZOR_AtomicExchangeAdd"
    body = functions[name]
    kinds = [kind for _, kind in membars[name]]
    c.expect(kinds == [RELEASE, RELEASE], name, f"needs a release barrier before and after, has {kinds}")
    retries = loops(body)
    c.expect(len(retries) == 1 and "swap" not in names(body), name, "needs one compare-and-swap loop")
    if len(retries) == 1 and len(membars[name]) == 2:
        branch, loop = retries[0]
        first, last = membars[name][0][0], membars[name][1][0]
        c.expect("ld" in names(loop) and "cas" in names(loop), name, "the loop must read the word afresh on every pass")
        c.expect(body[first].address < loop[0].address, name, "the first barrier must precede the loop")
        c.expect(body[last].address > branch.address, name, "the second barrier must follow the loop")

    name = "ZOR_AtomicCmpExchange"
    body = functions[name]
    cas = index_of(body, "cas")
    c.expect(names(body).count("cas") == 1 and not any(is_branch(x) for x in body), name, "must be one cas with no retry")
    c.expect([kind for _, kind in membars[name]] == [RELEASE], name, "needs exactly one barrier, the release one")
    c.expect(cas is not None and membars[name] and membars[name][0][0] < cas, name, "the release barrier must precede the cas")

    name = "ZOR_EnterSpinLock"
    body = functions[name]
    swaps = [i for i, x in enumerate(body) if x.mnemonic == "swap"]
    c.expect(swaps, name, "has no swap")
    c.expect("cas" not in names(body), name, "must use swap alone")
    for i in swaps:
        c.expect(i + 1 < len(body) and body[i + 1].mnemonic == "membar" and membar_kind(body[i + 1]) == STORE_COMPLETION,
                 name, f"swap at {body[i].address:x} is not followed by the store-completion barrier")
    c.expect(all(kind == STORE_COMPLETION for _, kind in membars[name]), name, "places a barrier other than store-completion")
    c.expect(any("sched_yield" in x.operands for x in body if x.mnemonic == "call"), name, "does not call sched_yield")
    waits = [loop for _, loop in loops(body) if "ld" in names(loop) and "call" in names(loop) and "swap" not in names(loop)]
    c.expect(waits, name, "has no waiting loop that only reads the word and yields")

    name = "ZOR_TryEnterSpinLock"
    body = functions[name]
    swap = index_of(body, "swap")
    c.expect(names(body).count("swap") == 1 and "cas" not in names(body), name, "must be one swap")
    c.expect([kind for _, kind in membars[name]] == [STORE_COMPLETION], name, "needs exactly one barrier, the store-completion one")
    c.expect(swap is not None and membars[name] and membars[name][0][0] == swap + 1, name,
             "the store-completion barrier must follow the swap directly")

    name = "ZOR_LeaveSpinLock"
    body = functions[name]
    stores = [i for i, x in enumerate(body) if x.mnemonic in ("st", "clr") and "[" in x.operands]
    c.expect(len(stores) == 1, name, "needs exactly one store")
    c.expect(not {"swap", "cas"} & set(names(body)), name, "must free the lock with a plain store")
    if stores:
        store = body[stores[0]]
        c.expect(store.mnemonic == "clr" or store.operands.startswith("%g0"), name, "must store 0")
        c.expect([kind for _, kind in membars[name]] == [RELEASE] and membars[name][0][0] < stores[0], name,
                 "the release barrier must precede the store")


# --- x86-64 ----------------------------------------------------------------

def check_x86_64(functions, c):
    for name in FUNCTIONS:
        c.expect(name in functions, name, "not found in the disassembly")
    if c.failures:
        return
    for name, body in functions.items():
        for i, x in enumerate(body):
            text = f"{x.mnemonic} {x.operands}"
            # The control-flow protection mark, where the object carries one.
            c.expect(x.mnemonic != "endbr64" or i == 0, name, f"endbr64 other than at the entry: {x.address:x}")
            c.expect(x.mnemonic not in ("mfence", "lfence", "sfence"), name, f"has a fence: {text}")
            c.expect(not x.mnemonic.startswith("xadd"), name, f"uses fetch-and-add: {text}")
            if x.mnemonic == "lock":
                c.expect(x.operands.startswith("cmpxchg"), name, f"has a locked instruction other than cmpxchg: {text}")
            # A memory destination (the last AT&T operand) may be written only
            # by a plain store, a locked compare-and-swap or a swap.
            writes_memory = re.search(r"\)$", x.operands) and x.mnemonic not in ("cmp", "cmpl", "test", "testl", "nopw", "nopl", "nop", "data16", "cs")
            if writes_memory:
                c.expect(x.mnemonic.startswith("mov") or x.mnemonic.startswith("xchg") or text.startswith("lock cmpxchg"),
                         name, f"read-modify-write that is neither lock cmpxchg nor xchg: {text}")

    def has(name, pattern):
        return any(re.match(pattern, f"{x.mnemonic} {x.operands}") for x in functions[name])

    for name in ("ZOR_AtomicIncrement", "ZOR_AtomicDecrement", "ZOR_AtomicExchangeAdd", "ZOR_AtomicCmpExchange"):
        c.expect(has(name, r"lock cmpxchg"), name, "needs lock cmpxchg")
    for name in ("ZOR_AtomicExchange", "ZOR_EnterSpinLock", "ZOR_TryEnterSpinLock"):
        # With a memory operand: xchg %ax,%ax is a two-byte nop, padding.
        c.expect(has(name, r"xchg\s+%\w+,\(%\w+\)"), name, "needs xchg with the word")
    c.expect(has("ZOR_LeaveSpinLock", r"movl\s+\$0x0,\("), "ZOR_LeaveSpinLock", "needs a plain store of 0")


# --- The portable sequences ------------------------------------------------
#
# What the std::atomic_ref mapping must compile to, one table per processor:
# every compare-and-swap and swap sequentially consistent (its store
# released, and after a swap a full fence before any later access), the
# release fence where the processor needs one, and no call out of the
# library but sched_yield. Each entry is a regular expression over
# "mnemonic operands".
#   exclusive: load-exclusive and store-conditional, or None
#   single:    one-instruction read-modify-writes
#   released:  atomic stores that are releases by themselves
#   full:      full fences, which order earlier stores before later loads
#   release:   fences that order earlier accesses before later stores, or
#              None where stores already keep their order
#   access:    plain loads and stores (the stack's included)
#   ret, call: returns and calls
#   entry:     the prefix of a function's code symbol, where the ABI gives
#              the function's own name to its descriptor (ELFv1)
# and, for the processors that call out for their atomics:
#   helpers:   libgcc's helpers that the functions may call, linked into the
#              object, each with the one kernel user helper it may call
#   got:       calls go through the GOT (MIPS), read with readelf -A

# ARMv5 has no compare-and-swap and no barrier instruction. The kernel maps
# a page of user helpers at the top of every process (Linux's
# Documentation/arm/kernel_user_helpers.rst), each at a fixed address, which
# do the right thing for the processor it runs on; libgcc's helpers call them.
KERNEL_HELPERS = {0xffff0fc0: "__kuser_cmpxchg", 0xffff0fa0: "__kuser_memory_barrier"}
ARMEL_HELPERS = {"__sync_val_compare_and_swap_4": "__kuser_cmpxchg", "__sync_synchronize": "__kuser_memory_barrier"}

# GCC brackets every MIPS atomic with sync, and writes every fence as sync.
MIPS = dict(
    exclusive=(r"ll\s", r"sc\s"), single=None, released=None, full=r"sync$", release=r"sync$",
    access=r"(lw|lwu|sw|ld|sd|lb|lbu|sb|lh|lhu|sh)\s", ret=r"jr\s+ra$", call=r"(jalr|jal|bal)\s", got=True)

POWER = dict(
    exclusive=(r"lwarx\s", r"stwcx\.\s"), single=None, released=None,
    full=r"(hwsync|sync)$", release=r"(hwsync|sync|lwsync)$",
    access=r"(lwz|stw|ld|std|stdu|lbz|stb)\s", ret=r"blr$", call=r"bl\s")

PORTABLE = {
    "aarch64": dict(
        exclusive=(r"ld[a]?xr\s", r"st[l]?xr\s"), single=r"(cas|swp)(a|l|al)?\s",
        released=r"(stlxr|casl|casal|swpl|swpal)\s", full=r"dmb\s+ish$", release=r"dmb\s+ish$",
        access=r"(ldr|str|ldp|stp)\w*\s", ret=r"ret$", call=r"(bl|blr)\s"),
    # ARMv7 has one barrier, dmb ish, for every ordering.
    "armhf": dict(
        exclusive=(r"ldrex\s", r"strex\s"), single=None, released=None,
        full=r"dmb\s+ish$", release=r"dmb\s+ish$",
        access=r"(ldr|str|push|pop|ldm|stm)\S*\s", ret=r"(bx\s+lr|pop\s+\{.*pc\}|ldr(\.w)?\s+pc)",
        call=r"blx?\s"),
    # The compare-and-swap helper is a full barrier (the kernel's does the
    # barriers the processor needs), so it releases its own store. Saving
    # registers on the thread's own stack orders nothing, and every function
    # that calls a helper saves its return address first.
    "armel": dict(
        exclusive=None, single=r"bl\s+[0-9a-f]+ <__sync_val_compare_and_swap_4>$",
        released=r"bl\s+[0-9a-f]+ <__sync_val_compare_and_swap_4>$",
        full=r"bl\s+[0-9a-f]+ <__sync_synchronize>$", release=r"bl\s+[0-9a-f]+ <__sync_synchronize>$",
        access=r"(ldr|str|pop|ldm|stm)\S*\s", ret=r"(bx\s+lr|pop\S*\s+\{.*pc\})", call=r"blx?\s",
        helpers=ARMEL_HELPERS),
    "mips64el": MIPS,
    "mipsel": MIPS,
    # GCC writes every fence as fence iorw,iorw and a release before an
    # atomic as fence iorw,ow; a plain fence is the full one.
    "riscv64": dict(
        exclusive=(r"lr\.w\S*\s", r"sc\.w\S*\s"), single=r"amoswap\.w\S*\s",
        released=r"(amoswap|sc)\.w\.(rl|aqrl)\s", full=r"fence(\s+iorw,iorw|\s+rw,rw)?$",
        release=r"fence(\s+iorw,iorw|\s+rw,rw|\s+iorw,ow|\s+rw,w)?$",
        access=r"(lw|sw|ld|sd|lb|sb|lh|sh)\s", ret=r"ret$", call=r"(jal|jalr|call)\s"),
    "ppc64le": POWER,
    # Big-endian POWER's ELFv1: the code of ZOR_X is .ZOR_X, ZOR_X its
    # descriptor in .opd.
    "ppc64": dict(POWER, entry="."),
    # cs serializes by itself, so every atomic store is released; the full
    # fence is the mapping's sequentially consistent one, bcr 14,0 (or 15,0).
    # z keeps stores in order: a release fence is no instruction at all.
    "s390x": dict(
        exclusive=None, single=r"cs\s", released=r"cs\s", full=r"(bnor|br|bcr\s+1[45],)\s*%r0$",
        release=None,
        access=r"(l|st|lt|ly|sty|mvhi|lmg|stmg|lg|stg)\s", ret=r"br\s+%r14$", call=r"(brasl|basr)\s"),
}


def portable_code(body):
    """The instructions of a function without the data and padding that some
    processors put after its last return."""
    return [x for x in body if not x.mnemonic.startswith(".") and x.mnemonic != "nopr"]


def arm_written(insn):
    """The registers that an ARM instruction writes."""
    m = insn.mnemonic
    if m.startswith(("pop", "ldm")):
        return set(re.findall(r"\b(r\d+|sl|fp|ip|lr|pc)\b", insn.operands.split("{", 1)[-1]))
    if m.startswith(("str", "push", "stm", "cmp", "cmn", "tst", "teq", "b")):
        return set()
    first = re.match(r"(r\d+|sl|fp|ip|lr|pc|sp)\b", insn.operands)
    return {first.group(1)} if first else set()


def check_armel_helpers(objdump, library, called, c):
    """Each libgcc helper that the functions call may call its own kernel
    user helper, through a register loaded from its literal pool, and
    nothing else: no other address, function or library."""
    helpers = disassemble(objdump, library, names=list(called))
    for name in sorted(called):
        body = helpers.get(name)
        c.expect(body, name, "is called but not linked into the object")
        if not body:
            continue
        words = {x.address: int(x.operands.split()[0], 16) for x in body if x.mnemonic == ".word"}
        literal = {}  # register: the value it was loaded with
        for x in body:
            pool = re.match(r"(r\d+|sl|fp|ip), \[pc(, #-?\d+)?\]\s+@ ([0-9a-f]+)", x.operands)
            if x.mnemonic == "ldr" and pool:
                literal[pool.group(1)] = words.get(int(pool.group(3), 16))
        reached = set()
        for x in body:
            if x.mnemonic.startswith("."):
                continue
            target = re.match(r"([0-9a-f]+) <([^>+]+)", x.operands)
            indirect = re.match(r"(r\d+|sl|fp|ip)$", x.operands)
            if x.mnemonic in ("bx", "blx") and x.operands == "lr":
                continue
            if x.mnemonic.startswith(("bx", "blx")) and indirect:
                register = indirect.group(1)
                loads = [y for y in body if register in arm_written(y) and not y.mnemonic.startswith("pop")]
                kernel = KERNEL_HELPERS.get(literal.get(register))
                c.expect(kernel == called[name] and all(y.mnemonic == "ldr" and "[pc" in y.operands for y in loads),
                         name, f"calls {kernel or 'an address'} other than {called[name]}: {x.text}")
                reached.add(kernel)
            elif x.mnemonic.startswith("b") and target:
                c.expect(target.group(2) == name, name, f"leaves the helper: {x.text}")
            else:
                c.expect("pc" not in arm_written(x) or x.mnemonic.startswith("pop"), name,
                         f"writes the program counter: {x.text}")
        c.expect(called[name] in reached, name, f"does not call {called[name]}")


def check_got_calls(rules, functions, c):
    """A call through the GOT: jalr of t9, with t9 loaded only from global
    GOT entries, whose names the rule on symbols then checks."""
    for name in FUNCTIONS:
        body = functions[name]
        for x in body:
            if re.match(rules["call"], x.text):
                c.expect(x.mnemonic == "jalr" and x.operands == "t9", name, f"calls other than through t9: {x.text}")
            if re.match(r"t9,", x.operands) and not re.match(r"(s[bhwd]|sync)\b", x.mnemonic):
                c.expect(x.mnemonic in ("ld", "lw") and x.operands.endswith("@got>"), name,
                         f"sets the call register other than from the GOT: {x.text}")


def check_portable(rules, functions, c, objdump=None, library=None):
    for name in FUNCTIONS:
        c.expect(name in functions, name, "not found in the disassembly")
    if c.failures:
        return
    helpers = rules.get("helpers", {})
    if rules.get("got"):
        readelf = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--readelf=")),
                       re.sub(r"objdump$", "readelf", objdump))
        annotate_got_loads(readelf, library, functions)
        check_got_calls(rules, functions, c)

    def matches(pattern, insn):
        return pattern is not None and re.match(pattern, insn.text) is not None

    def atomic_stores(body):
        """Indices of the atomic stores: store-conditionals and single RMWs."""
        stores = []
        for i, x in enumerate(body):
            if rules["exclusive"] and matches(rules["exclusive"][1], x):
                stores.append(i)
            elif matches(rules["single"], x):
                stores.append(i)
        return stores

    def atomic_start(body, i):
        """Where the atomic whose store is at i starts: its load-exclusive."""
        if rules["exclusive"] and matches(rules["exclusive"][1], body[i]):
            for j in range(i - 1, -1, -1):
                if matches(rules["exclusive"][0], body[j]):
                    return j
        return i

    def released(body, stores, i):
        if matches(rules["released"], body[i]):
            return True
        for j in range(atomic_start(body, i) - 1, -1, -1):
            if matches(rules["full"], body[j]) or matches(rules["release"], body[j]):
                return True
            if j in stores:
                return False
        return False

    def fenced_after(body, i):
        for x in body[i + 1:]:
            if matches(rules["full"], x):
                return True
            if matches(rules["access"], x) or matches(rules["ret"], x) or matches(rules["call"], x):
                return False
        return False

    for name in FUNCTIONS:
        body = portable_code(functions[name])
        for x in body:
            for symbol in re.findall(r"<([^>+]+)(?:\+0x[0-9a-f]+)?>", x.operands):
                c.expect(symbol == name or "sched_yield@" in symbol or symbol in helpers, name,
                         f"reaches outside the library: {x.text}")
        stores = atomic_stores(body)
        if name == "ZOR_LeaveSpinLock":
            if rules["release"] is not None:
                first = next((i for i, x in enumerate(body) if matches(rules["access"], x) or i in stores), None)
                c.expect(first is not None and any(matches(rules["release"], x) for x in body[:first]), name,
                         "the release fence must precede the store that frees the lock")
            continue
        c.expect(stores, name, "has none of the processor's atomic instructions")
        for i in stores:
            c.expect(released(body, stores, i), name,
                     f"the atomic at {body[i].address:x} is not sequentially consistent: nothing releases its store")
        if name in ("ZOR_AtomicExchange", "ZOR_EnterSpinLock", "ZOR_TryEnterSpinLock"):
            for i in stores:
                c.expect(fenced_after(body, i), name,
                         f"the swap at {body[i].address:x} is not followed by a full fence (the store-completion barrier)")
        if name == "ZOR_AtomicExchangeAdd" and rules["release"] is not None and stores:
            c.expect(any(matches(rules["release"], x) for x in body[stores[-1] + 1:]), name,
                     "needs a release fence after the compare-and-swap loop")
    c.expect(any("sched_yield@" in x.operands for x in functions["ZOR_EnterSpinLock"]), "ZOR_EnterSpinLock",
             "does not call sched_yield")
    called = {symbol for body in functions.values() for x in body
              for symbol in re.findall(r"<([^>+]+)>", x.operands) if symbol in helpers}
    if called:
        check_armel_helpers(objdump, library, {h: helpers[h] for h in called}, c)


def instruction_counts(arch, functions):
    """Each function's instructions, without the padding after its code (on
    SPARC a nop after retl is the delay slot, and counts)."""
    padding = r"(nop\w*|xchg\s+%ax,%ax|lea\s+0x0\(%[er]si,%[er]iz,1\),%[er]si|(cs|ds|data16)\s.*nop\w*.*|ori\s+r2,r2,0)(\s|$)"
    counts = {}
    for name in FUNCTIONS:
        body = portable_code(functions.get(name, []))
        while not arch.startswith("sparc") and body and re.match(padding, body[-1].text):
            body = body[:-1]
        counts[name] = len(body)
    return counts


def counts_in_docs(path, arch, counts, write):
    """The table of counts between the markers of a page: written from the
    built object, or compared with it. Returns the failures."""
    table = "\n".join(["| Function | Instructions |", "|---|---|"] +
                      [f"| `{name}` | {count} |" for name, count in counts.items()])
    block = f"{arch} instruction counts"
    if write:
        if docblock.write(path, block, table):
            print(f"{path}: wrote the {arch} instruction counts")
        return []
    failure = docblock.check(path, block, table)
    return [failure] if failure else []


# The rule keys that this file has rules for: SPARC's and x86's own
# checks, and the portable sequences' tables.
SPARC, X86 = ("sparc", "sparc64"), ("x86_64", "i386")
RULES = {*SPARC, *X86, *PORTABLE}


def main():
    known = {row["rules"] for row in processors.ROWS.values()}
    if len(sys.argv) < 4 or sys.argv[1] not in known:
        print(__doc__)
        return 2
    arch, objdump, library = sys.argv[1:4]
    functions = disassemble(objdump, library, entry=PORTABLE.get(arch, {}).get("entry", ""))
    c = Checker()
    if arch in SPARC:
        check_sparc(functions, c)
    elif arch in X86:
        check_x86_64(functions, c)
    else:
        check_portable(PORTABLE[arch], functions, c, objdump, library)
    if "--counts" in sys.argv:
        for name, count in instruction_counts(arch, functions).items():
            print(f"{name:24} {count} instructions")
    docs = next((a for a in sys.argv if a.startswith(("--write-docs=", "--check-docs="))), None)
    if docs:
        option, path = docs.split("=", 1)
        c.failures += counts_in_docs(path, arch, instruction_counts(arch, functions), option == "--write-docs")
    for failure in c.failures:
        print("FAIL:", failure)
    expected = next((a.split("=", 1)[1].split(",") for a in sys.argv if a.startswith("--expect-failures=")), None)
    if expected is not None:
        # A control: exactly these functions must fail.
        failed = {f.split(":", 1)[0] for f in c.failures}
        if failed == set(expected):
            print(f"as expected, the check names exactly {', '.join(sorted(failed))}")
            return 0
        print(f"FAIL: expected failures in {sorted(expected)}, got them in {sorted(failed)}")
        return 1
    if c.failures:
        print(f"{len(c.failures)} check(s) of the instruction sequences failed")
        return 1
    print(f"{library}: the {arch} instruction sequences of all eight functions are as required")
    return 0


if __name__ == "__main__":
    sys.exit(main())
