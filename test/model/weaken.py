# SPDX-License-Identifier: MIT
"""The ordering instructions of the built object and their weaker forms,
made by patching the object's own bytes: one table per instruction set.

An ordering instruction is a fence, the acquire or release form of a load,
a store or an exclusive, a SPARC membar (each bit of its mask), an x86
lock prefix, IBM Z's serialising BCR, and on ARMv5 a call of libgcc's
barrier helper. Each weaker form keeps the instruction's length: a fence
becomes the processor's nop, a mask loses one bit, an acquire or release
form becomes the plain one. An instruction that the table takes for an
ordering one but whose encoding it does not know stops the search, rather
than be passed over.
"""
import re
import struct
from dataclasses import dataclass

import processors

from disassembly import TranslationError


class Elf:
    """Where each address of a loaded segment lies in the file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        if self.data[:4] != b"\x7fELF":
            raise TranslationError(f"{path}: not an ELF file")
        wide, self.big = self.data[4] == 2, self.data[5] == 2
        order = ">" if self.big else "<"
        if wide:
            phoff, = struct.unpack_from(order + "Q", self.data, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", self.data, 54)
        else:
            phoff, = struct.unpack_from(order + "I", self.data, 28)
            phentsize, phnum = struct.unpack_from(order + "HH", self.data, 42)
        self.segments = []
        for n in range(phnum):
            at = phoff + n * phentsize
            if wide:
                kind, _, offset, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", self.data, at)
            else:
                kind, offset, vaddr, _, filesz = struct.unpack_from(order + "IIIII", self.data, at)
            if kind == 1:   # PT_LOAD
                self.segments.append((vaddr, offset, filesz))

    def offset(self, address, size):
        for vaddr, offset, filesz in self.segments:
            if vaddr <= address and address + size <= vaddr + filesz:
                return offset + address - vaddr
        raise TranslationError(f"{address:#x} lies in no loaded segment of the file")

    def read(self, address, size):
        at = self.offset(address, size)
        return bytes(self.data[at:at + size])

    def word(self, address):
        return int.from_bytes(self.read(address, 4), "big" if self.big else "little")

    def patched(self, patches):
        """The file's bytes with each (address, bytes) written in."""
        data = bytearray(self.data)
        for address, new in patches:
            at = self.offset(address, len(new))
            data[at:at + len(new)] = new
        return bytes(data)

    def encode(self, word):
        return word.to_bytes(4, "big" if self.big else "little")


@dataclass(frozen=True)
class Form:
    """One weaker form of one instruction: what it removes (`parts`, of the
    instruction's own), the bytes that replace the instruction's, and how
    the weaker instruction reads."""
    parts: frozenset
    new: bytes
    into: str


@dataclass(eq=False)
class Site:
    """An ordering instruction of a function, with its weaker forms."""
    function: str
    offset: int         # from the function's entry
    address: int
    text: str
    forms: list

    def where(self):
        return f"{self.function}+{self.offset:#x}"


class Isa:
    """An instruction set's ordering instructions: `ordering` names each
    mnemonic that the table takes for one, `forms` gives their weaker
    forms from the instruction and its bytes."""
    ordering = re.compile(r"$^")

    def forms(self, insn, elf, function):
        return []

    def redundant(self, site, form, model, insns):
        """The rule of the model that gives everything the form removes, if
        there is one."""
        return None


def scan(insns, site, step, passes):
    """The first instruction from the site, forwards (step 1) or backwards
    (step -1), that `passes` does not pass over."""
    at = next(n for n, insn in enumerate(insns) if insn.address == site.address) + step
    while 0 <= at < len(insns) and passes(insns[at]):
        at += step
    return insns[at] if 0 <= at < len(insns) else None


def masked(word, bits, names, remove, encode, spell):
    """The weaker forms of an instruction whose `bits` each give one
    ordering: where it has more than one, each taken out alone; and all
    taken out (`remove`: the bytes and how they read)."""
    present = [(bit, name) for bit, name in zip(bits, names) if word & bit]
    forms = []
    if len(present) > 1:
        forms = [Form(frozenset([name]), encode(word & ~bit), spell(word & ~bit)) for bit, name in present]
    return forms + [Form(frozenset(name for _, name in present), remove[0], remove[1])]


class Sparc(Isa):
    # membar: op 2, op3 0x28, rs1 15, i 1; the mask in the low seven bits.
    ordering = re.compile(r"membar|stbar$")
    MMASK = [(1, "#LoadLoad"), (2, "#StoreLoad"), (4, "#LoadStore"), (8, "#StoreStore")]
    NOP = 0x01000000

    def forms(self, insn, elf, function):
        word = elf.word(insn.address)
        if word & ~0x7f != 0x8143e000 or word & 0x70:
            raise TranslationError(f"{function}: {insn.text}: not a membar with a memory mask")
        bits, names = zip(*self.MMASK)

        def spell(w):
            return "membar " + "|".join(n for b, n in self.MMASK if w & b)
        return masked(word, bits, names, (elf.encode(self.NOP), "nop"), lambda w: elf.encode(w), spell)

    # What TSO and PSO order without a membar (the SPARC V9 manual, D.4.4
    # and D.4.5): loads in program order and before any later store, and
    # under TSO every store before any later store.
    KEPT = {"tso": {"#LoadLoad": "loads are performed in program order",
                    "#LoadStore": "every load is performed before any later store",
                    "#StoreStore": "stores reach memory in program order"},
            "pso": {"#LoadLoad": "loads are performed in program order",
                    "#LoadStore": "every load is performed before any later store"}}

    def redundant(self, site, form, model, insns):
        kept = self.KEPT.get(model, {})
        if form.parts <= set(kept):
            return f"under {model.upper()} " + "; ".join(kept[p] for p in sorted(form.parts))
        return None


class X86(Isa):
    # A lock prefix becomes a one-byte nop before the same instruction,
    # unlocked; mfence becomes a three-byte nop.
    ordering = re.compile(r"lock$|mfence$")

    def redundant(self, site, form, model, insns):
        # A fence just after a locked instruction, with no access between:
        # that instruction already waited for the buffer to drain.
        if site.text.startswith("lock cmpxchg"):
            return None
        before = scan(insns, site, -1, lambda i: "(" not in i.operands and not i.mnemonic.startswith(("call", "j")))
        if before is not None and (before.mnemonic.startswith("xchg") or before.mnemonic == "lock") and "(" in before.operands:
            return f"x86-TSO: the `{before.text}` just before it, locked, has already drained the store buffer"
        return None

    def forms(self, insn, elf, function):
        if insn.mnemonic == "mfence":
            if elf.read(insn.address, 3) != b"\x0f\xae\xf0":
                raise TranslationError(f"{function}: {insn.text}: not the mfence encoding")
            return [Form(frozenset(["mfence"]), b"\x0f\x1f\x00", "nopl (%rax)")]
        if elf.read(insn.address, 1) != b"\xf0":
            raise TranslationError(f"{function}: {insn.text}: no lock prefix in its first byte")
        return [Form(frozenset(["lock"]), b"\x90", "nop; " + insn.operands)]


class S390x(Isa):
    # BCR 14,0 and BCR 15,0 serialise; BCR 0,0 is a nop.
    ordering = re.compile(r"bnor$|br$")

    def forms(self, insn, elf, function):
        if insn.operands != "%r0":
            return []
        code = elf.read(insn.address, 2)
        if code not in (b"\x07\xe0", b"\x07\xf0"):
            raise TranslationError(f"{function}: {insn.text}: not BCR 14,0 or BCR 15,0")
        return [Form(frozenset(["serialisation"]), b"\x07\x00", "nopr %r0")]

    def redundant(self, site, form, model, insns):
        # CS serialises again once it completes (Principles of Operation,
        # chapter 7): a serialising BCR after it, with only branches and
        # register operations between, adds nothing.
        before = scan(insns, site, -1, lambda i: re.match(r"j|c[hr]?$|lt?r|l[gh]?r$|lgfr", i.mnemonic))
        if before and before.mnemonic == "cs":
            return "z/Architecture: the `cs` just before it serialises once it completes"
        return None


class AArch64(Isa):
    ordering = re.compile(r"dmb$|ldaxr|stlxr|ldar|stlr|ldapr|(cas|swp|ldadd)(a|l|al)b?h?$")
    NOP = 0xd503201f
    # dmb's CRm: the domain and the kinds of access it orders.
    DMB = {0xb: "ish", 0x9: "ishld", 0xa: "ishst", 0xf: "sy", 0xd: "ld", 0xe: "st"}
    # What each orders: earlier loads before later accesses, earlier stores
    # before later stores, earlier stores before later loads.
    ORDERS = {"ish": {"load-any", "store-store", "store-load"}, "ishld": {"load-any"}, "ishst": {"store-store"}}
    ORDERS.update({"sy": ORDERS["ish"], "ld": ORDERS["ishld"], "st": ORDERS["ishst"]})
    WEAKER_DMB = {"ish": ["ishld", "ishst"], "sy": ["ld", "st"]}

    def forms(self, insn, elf, function):
        word = elf.word(insn.address)
        m = insn.mnemonic
        if m == "dmb":
            if word & ~0xf00 != 0xd50330bf or (word >> 8) & 0xf not in self.DMB:
                raise TranslationError(f"{function}: {insn.text}: not a dmb that the table knows")
            kind = self.DMB[(word >> 8) & 0xf]
            codes = {v: k for k, v in self.DMB.items()}
            forms = [Form(frozenset(self.ORDERS[kind] - self.ORDERS[w]), elf.encode(0xd50330bf | codes[w] << 8),
                          f"dmb {w}") for w in self.WEAKER_DMB.get(kind, [])]
            return forms + [Form(frozenset(self.ORDERS[kind]), elf.encode(self.NOP), "nop")]
        if m in ("ldaxr", "stlxr"):
            # Load/store exclusive: bit 15 (o0) makes it acquire or release.
            if word & 0x3f000000 != 0x08000000 or not word & 0x8000:
                raise TranslationError(f"{function}: {insn.text}: not an exclusive of the form the table knows")
            plain = "ldxr" if m == "ldaxr" else "stxr"
            half = "acquire" if m == "ldaxr" else "release"
            return [Form(frozenset([half]), elf.encode(word & ~0x8000), f"{plain} {insn.operands}")]
        if m in ("ldar", "stlr"):
            # Load-acquire and store-release to the plain ldr and str with
            # no offset, at the same size.
            if word & 0x3ffffc00 != (0x08dffc00 if m == "ldar" else 0x089ffc00):
                raise TranslationError(f"{function}: {insn.text}: not an ldar or stlr that the table knows")
            size, rn, rt = word >> 30, (word >> 5) & 31, word & 31
            base = 0x39400000 if m == "ldar" else 0x39000000
            plain = "ldr" if m == "ldar" else "str"
            return [Form(frozenset(["acquire" if m == "ldar" else "release"]),
                         elf.encode(size << 30 | base | rn << 5 | rt), f"{plain} {insn.operands}")]
        raise TranslationError(f"{function}: {insn.text}: an ordering instruction that the table has no weaker form of")

    def redundant(self, site, form, model, insns):
        at = next(n for n, insn in enumerate(insns) if insn.address == site.address)
        before = [i for i in insns[:at] if i.mnemonic != "clrex"]
        after = insns[at + 1:]
        if site.text != "dmb ish" or not before or not after:
            return None
        flag = re.fullmatch(r"mov (w\d+), wzr", before[-1].text.replace("\t", " ")) if before[-1].mnemonic == "mov" else None
        if flag and after[0].mnemonic == "cbnz" and after[0].operands.split(",")[0] == flag.group(1):
            # Clang's failing compare in a compare-and-swap loop: it zeroes
            # the flag that the branch after the fence tests, so every path
            # from the fence runs the loop's next pass, whose own acquire,
            # release and trailing fence order again all that this one
            # would; nothing of the pass that failed is kept.
            return ("the failed compare's path runs the loop's next pass, whose own barriers order all that "
                    "this one would")
        if after[0].mnemonic == "ret" and insns[at - 1].mnemonic == "clrex" and form.parts <= {"store-store", "store-load"}:
            # The return of a compare that failed: it stored nothing, and a
            # full fence before the exclusive load, with no access between,
            # already orders every earlier store before every later access.
            load = next((n for n, i in enumerate(insns) if i.mnemonic.startswith("ldaxr")), None)
            lead = [i for i in insns[:load] if i.mnemonic == "dmb" or "[" in i.operands] if load else []
            if lead and lead[-1].text.replace("\t", " ") == "dmb ish":
                return ("a compare that fails stores nothing, and the `dmb ish` before its exclusive load orders "
                        "every earlier store before every later access")
        return None


class Thumb(Isa):
    # dmb in Thumb-2: two halfwords, each stored little-endian, the option
    # in the low four bits; ishst orders stores before stores alone.
    ordering = re.compile(r"dmb$")

    def forms(self, insn, elf, function):
        first, second = struct.unpack("<HH", elf.read(insn.address, 4))
        if first != 0xf3bf or second & 0xfff0 != 0x8f50 or second & 0xf not in (0xb, 0xa):
            raise TranslationError(f"{function}: {insn.text}: not a Thumb-2 dmb ish or ishst")
        forms = []
        if second & 0xf == 0xb:
            forms.append(Form(frozenset(["load-any", "store-load"]), struct.pack("<HH", first, 0x8f5a), "dmb ishst"))
        return forms + [Form(frozenset(["load-any", "store-load", "store-store"]), struct.pack("<HH", 0xf3af, 0x8000),
                             "nop.w")]


class ArmV5(Isa):
    # ARMv5 has no barrier instruction: the fence is a call of libgcc's
    # helper, which calls the kernel's; the call becomes mov r0, r0.
    ordering = re.compile(r"bl$")
    BARRIER = "__sync_synchronize"

    def forms(self, insn, elf, function):
        if not insn.operands.endswith(f"<{self.BARRIER}>"):
            return []
        if elf.word(insn.address) >> 24 != 0xeb:
            raise TranslationError(f"{function}: {insn.text}: not an unconditional bl")
        return [Form(frozenset(["the barrier"]), elf.encode(0xe1a00000), "nop")]

    CAS = "__sync_val_compare_and_swap_4"

    def redundant(self, site, form, model, insns):
        # The compare-and-swap helper stores only through __kuser_cmpxchg,
        # which the kernel's contract makes a full barrier before and after.
        def call(i, name):
            return i.mnemonic == "bl" and i.operands.endswith(f"<{name}>")

        # The registers that hold an address in the function's own frame.
        frame = {"sp"} | {i.operands.split(",")[0] for i in insns
                          if i.mnemonic in ("add", "mov") and re.fullmatch(r"r\d+, sp(, #\d+)?", i.operands)}

        def private(i):
            # Moves, compares and the function's own stack slots.
            base = re.search(r"\[(\w+)", i.operands)
            return not re.match(r"(ldr|str)", i.mnemonic) or (base is not None and base.group(1) in frame)
        # The next store of the call's own is the helper's: its barrier comes
        # first. Loads of the word between order nothing that release promises.
        after = scan(insns, site, 1, lambda i: not i.mnemonic.startswith(("str", "bl", "push", "pop"))
                     or (i.mnemonic.startswith("str") and private(i)))
        if after is not None and call(after, self.CAS):
            return ("the next store is the compare-and-swap helper's, after the leading barrier of "
                    "__kuser_cmpxchg (a full barrier by the kernel's contract)")
        # After the helper, in a loop that calls it again when its compare
        # fails: either __kuser_cmpxchg stored, ending in its full barrier,
        # or the loop tries again.
        before = scan(insns, site, -1, lambda i: (private(i) and not i.mnemonic.startswith("bl"))
                      or call(i, self.BARRIER) or i.mnemonic in ("bne", "beq"))
        head = before is not None and call(before, self.CAS)
        retried = any(i.mnemonic in ("bne", "beq", "b") and int(i.operands.split()[0], 16) < before.address
                      for i in insns if head and i.address > before.address)
        if head and retried:
            return ("after the compare-and-swap helper of a loop that retries when its compare fails: where it "
                    "stored, __kuser_cmpxchg ended in a full barrier by the kernel's contract")
        return None


class Power(Isa):
    ordering = re.compile(r"(hw)?sync$|lwsync$|isync$")
    SYNC, LWSYNC, ISYNC, NOP = 0x7c0004ac, 0x7c2004ac, 0x4c00012c, 0x60000000

    def forms(self, insn, elf, function):
        word = elf.word(insn.address)
        # hwsync is lwsync's orders and more: the store-load order and
        # cumulativity.
        if word == self.SYNC:
            return [Form(frozenset(["hwsync"]), elf.encode(self.LWSYNC), "lwsync"),
                    Form(frozenset(["hwsync", "lwsync"]), elf.encode(self.NOP), "nop")]
        if word == self.LWSYNC:
            return [Form(frozenset(["lwsync"]), elf.encode(self.NOP), "nop")]
        if word == self.ISYNC:
            return [Form(frozenset(["isync"]), elf.encode(self.NOP), "nop")]
        raise TranslationError(f"{function}: {insn.text}: not a sync the table knows")

    ACCESS = re.compile(r"(l[bhwd]|st[bhwd]|lwarx|stwcx\.|ld|std|bl$)")

    def redundant(self, site, form, model, insns):
        # isync completes the branch before it into an acquire; a sync just
        # after it orders every earlier read before every later access.
        if site.text != "isync":
            return None
        after = scan(insns, site, 1, lambda i: not self.ACCESS.match(i.mnemonic) and not self.ordering.match(i.mnemonic))
        if after and after.mnemonic in ("lwsync", "hwsync", "sync"):
            return (f"the `{after.mnemonic}` just after it, before any access, orders every earlier read before "
                    "every later access, all that isync adds to the branch before it")
        return None


class RiscV(Isa):
    # fence: predecessor set in bits 27:24, successor set in 23:20 (i, o,
    # r, w from high to low); an AMO or LR/SC's aq is bit 26, rl bit 25.
    ordering = re.compile(r"fence$|(lr|sc|amo\w+)\.w\.(aq|rl|aqrl)$")
    NOP = 0x00000013
    FENCE_BITS = [(1 << 25, "pred.r"), (1 << 24, "pred.w"), (1 << 21, "succ.r"), (1 << 20, "succ.w")]

    def forms(self, insn, elf, function):
        word = elf.word(insn.address)
        if insn.mnemonic == "fence":
            if word & 0xf00fffff != 0x0000000f:
                raise TranslationError(f"{function}: {insn.text}: not a plain fence")

            def spell(w):
                sets = ["".join(c for c, b in zip("iorw", (8, 4, 2, 1)) if (w >> shift) & b) for shift in (24, 20)]
                return f"fence {sets[0] or '0'},{sets[1] or '0'}"
            # A fence left with no memory access on a side orders nothing:
            # that is the nop, not a form of its own.
            bits = [(b, n) for b, n in self.FENCE_BITS
                    if all(((word & ~b) >> shift) & 3 for shift in (24, 20))]
            whole = [n for b, n in self.FENCE_BITS if word & b]
            forms = [Form(frozenset([n]), elf.encode(word & ~b), spell(word & ~b)) for b, n in bits if word & b]
            return forms + [Form(frozenset(whole), elf.encode(self.NOP), "nop")]
        if word & 0x7f != 0x2f:
            raise TranslationError(f"{function}: {insn.text}: not an AMO")
        base = insn.mnemonic.rsplit(".", 1)[0]

        def spell(w):
            suffix = ("aq" if w & 1 << 26 else "") + ("rl" if w & 1 << 25 else "")
            return f"{base}{'.' + suffix if suffix else ''} {insn.operands}"
        return masked(word, (1 << 26, 1 << 25), ("aq", "rl"), (elf.encode(word & ~(3 << 25)), spell(word & ~(3 << 25))),
                      elf.encode, spell)

    UPDATES = ("ZOR_AtomicIncrement", "ZOR_AtomicDecrement", "ZOR_AtomicExchangeAdd", "ZOR_AtomicCmpExchange")

    def redundant(self, site, form, model, insns):
        # The aq of a store-conditional orders its store before later
        # accesses. riscv.cat keeps that store before every later store
        # through the branch on the status that sc.w writes, and no update
        # promises its store before later loads (exchange and the enters do,
        # after a swap, which is an AMO).
        if not site.text.startswith("sc.w") or site.function not in self.UPDATES or form.parts != {"aq"}:
            return None
        status = site.text.split()[1].split(",")[0]
        after = scan(insns, site, 1, lambda i: False)
        if after is not None and after.mnemonic == "bnez" and after.operands.split(",")[0] == status:
            return (f"riscv.cat keeps its store before every later store through the `bnez {status}` on its "
                    "status; no update promises its store before later loads")
        return None


class Mips(Isa):
    ordering = re.compile(r"sync$")

    def forms(self, insn, elf, function):
        word = elf.word(insn.address)
        if word & ~(0x1f << 6) != 0x0000000f:
            raise TranslationError(f"{function}: {insn.text}: not a sync")
        return [Form(frozenset(["sync"]), elf.encode(0), "nop")]


# Each machine's instruction set, by the name that the translators give it.
ISAS = {"sparc": Sparc(), "sparc64": Sparc(), "x86_64": X86(), "i386": X86(), "s390x": S390x(), "aarch64": AArch64(),
        "armhf": Thumb(), "armel": ArmV5(), "ppc64le": Power(), "ppc64": Power(), "riscv64": RiscV(), "mips64el": Mips(),
        "mipsel": Mips()}


def isa_of(machine):
    """The instruction set of the row MACHINE of the table of processors."""
    return ISAS[processors.rules(machine)]


def sites(machine, functions, library):
    """Every ordering instruction of each function, with its weaker forms."""
    isa, elf = isa_of(machine), Elf(library)
    found = []
    for function, insns in functions.items():
        for insn in insns:
            if not isa.ordering.match(insn.mnemonic):
                continue
            forms = isa.forms(insn, elf, function)
            if forms:
                found.append(Site(function, insn.address - insns[0].address, insn.address, insn.text, forms))
    return found


def weakened(library, changes):
    """The object's bytes with each (site, form) applied."""
    return Elf(library).patched([(site.address, form.new) for site, form in changes])
