#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""weaken.py's tables on known encodings: each ordering instruction's weaker
forms, the encodings it refuses, and the rules that make a form redundant.
(The barrier table reads every form of every built object back through
objdump, which checks the forms' bytes against their text.)"""
import unittest

from disassembly import Insn, TranslationError
import weaken


class Bytes:
    """An object's bytes at an instruction's address, as weaken.Elf has them."""

    def __init__(self, data, big=False):
        self.data, self.big = data, big

    def read(self, address, size):
        return self.data[:size]

    def word(self, address):
        return int.from_bytes(self.data[:4], "big" if self.big else "little")

    def encode(self, word):
        return word.to_bytes(4, "big" if self.big else "little")


def forms(isa, text, data, big=False):
    mnemonic, _, operands = text.partition(" ")
    return {f.into: (sorted(f.parts), f.new) for f in isa.forms(Insn(0, mnemonic, operands), Bytes(data, big), "F")}


def site(text, address=8):
    return weaken.Site("F", address, address, text, [])


class Forms(unittest.TestCase):
    def test_each_ordering_instruction_has_its_weaker_forms(self):
        be, le = (lambda w: w.to_bytes(4, "big")), (lambda w: w.to_bytes(4, "little"))
        cases = [
            # A membar loses each bit of its mask, then all of it.
            (weaken.Sparc(), "membar #StoreStore|#StoreLoad", be(0x8143e00a), True,
             {"membar #StoreStore": (["#StoreLoad"], be(0x8143e008)),
              "membar #StoreLoad": (["#StoreStore"], be(0x8143e002)),
              "nop": (["#StoreLoad", "#StoreStore"], be(0x01000000))}),
            (weaken.Sparc(), "membar #StoreLoad", be(0x8143e002), True,
             {"nop": (["#StoreLoad"], be(0x01000000))}),
            (weaken.X86(), "lock cmpxchg %edx,(%rdi)", b"\xf0\x0f\xb1\x17", False,
             {"nop; cmpxchg %edx,(%rdi)": (["lock"], b"\x90")}),
            (weaken.S390x(), "bnor %r0", b"\x07\xe0", True, {"nopr %r0": (["serialisation"], b"\x07\x00")}),
            (weaken.AArch64(), "ldaxr w3, [x1]", le(0x885ffc23), False, {"ldxr w3, [x1]": (["acquire"], le(0x885f7c23))}),
            (weaken.AArch64(), "stlr w1, [x0]", le(0x889ffc01), False, {"str w1, [x0]": (["release"], le(0xb9000001))}),
            (weaken.AArch64(), "dmb ish", le(0xd5033bbf), False,
             {"dmb ishld": (["store-load", "store-store"], le(0xd50339bf)),
              "dmb ishst": (["load-any", "store-load"], le(0xd5033abf)),
              "nop": (["load-any", "store-load", "store-store"], le(0xd503201f))}),
            (weaken.Power(), "hwsync", le(0x7c0004ac), False,
             {"lwsync": (["hwsync"], le(0x7c2004ac)), "nop": (["hwsync", "lwsync"], le(0x60000000))}),
            # Big-endian POWER (ppc64): the same words, in its byte order.
            (weaken.Power(), "hwsync", be(0x7c0004ac), True,
             {"lwsync": (["hwsync"], be(0x7c2004ac)), "nop": (["hwsync", "lwsync"], be(0x60000000))}),
            (weaken.Power(), "lwsync", be(0x7c2004ac), True, {"nop": (["lwsync"], be(0x60000000))}),
            (weaken.Power(), "isync", be(0x4c00012c), True, {"nop": (["isync"], be(0x60000000))}),
            # A side with no memory access left orders nothing: that is the nop.
            (weaken.RiscV(), "fence iorw,ow", le(0x0f50000f), False,
             {"fence iow,ow": (["pred.r"], le(0x0d50000f)), "fence ior,ow": (["pred.w"], le(0x0e50000f)),
              "nop": (["pred.r", "pred.w", "succ.w"], le(0x00000013))}),
            (weaken.RiscV(), "amoswap.w.aqrl a1,a1,(a0)", le(0x0eb525af), False,
             {"amoswap.w.rl a1,a1,(a0)": (["aq"], le(0x0ab525af)),
              "amoswap.w.aq a1,a1,(a0)": (["rl"], le(0x0cb525af)),
              "amoswap.w a1,a1,(a0)": (["aq", "rl"], le(0x08b525af))}),
            (weaken.Mips(), "sync", le(0x0000000f), False, {"nop": (["sync"], le(0))}),
        ]
        for isa, text, data, big, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(forms(isa, text, data, big), expected)

    def test_an_encoding_that_the_table_does_not_know_is_refused(self):
        cases = [
            (weaken.Sparc(), "membar #Sync", (0x8143e040).to_bytes(4, "big"), True),
            (weaken.X86(), "lock cmpxchg %edx,(%rdi)", b"\x3e\x0f\xb1\x17", False),
            (weaken.AArch64(), "dmb oshld", (0xd50331bf).to_bytes(4, "little"), False),
            (weaken.AArch64(), "casal w1, w2, [x0]", (0x88e1fc02).to_bytes(4, "little"), False),
            (weaken.Power(), "sync", (0x7c4004ac).to_bytes(4, "little"), False),
            # hwsync's little-endian bytes read in big-endian order.
            (weaken.Power(), "hwsync", (0x7c0004ac).to_bytes(4, "little"), True),
            (weaken.RiscV(), "fence.tso", (0x8330000f).to_bytes(4, "little"), False),
        ]
        for isa, text, data, big in cases:
            with self.subTest(text=text), self.assertRaises(TranslationError):
                forms(isa, text, data, big)


class Rules(unittest.TestCase):
    def test_what_the_model_gives_makes_a_form_redundant(self):
        lock = [Insn(0, "mov", "%esi,%eax"), Insn(4, "xchg", "%eax,(%rdi)"), Insn(8, "lock", "orq $0x0,(%rsp)"),
                Insn(14, "ret", "")]
        loaded = [Insn(0, "xchg", "%eax,(%rdi)"), Insn(4, "mov", "(%rdi),%eax"), Insn(8, "lock", "orq $0x0,(%rsp)")]
        cs = [Insn(0, "cs", "%r1,%r3,0(%r2)"), Insn(4, "jne", "0 <F>"), Insn(8, "bnor", "%r0")]
        plain = [Insn(0, "l", "%r1,0(%r2)"), Insn(4, "st", "%r1,0(%r3)"), Insn(8, "bnor", "%r0")]
        isync = [Insn(0, "bne", "0 <F>"), Insn(4, "isync", ""), Insn(8, "lwsync", "")]
        early = [Insn(0, "bne", "0 <F>"), Insn(4, "isync", ""), Insn(8, "lwz", "r9,0(r3)"), Insn(12, "lwsync", "")]
        part = lambda *p: weaken.Form(frozenset(p), b"", "")
        # Clang's compare-and-swap loop: the failed compare zeroes the flag
        # that the branch after the fence tests, so the loop runs again.
        retry = [Insn(0, "ldr", "w9, [x0]"), Insn(4, "b", "18 <F+0x18>"), Insn(8, "mov", "w10, wzr"),
                 Insn(12, "clrex", ""), Insn(16, "dmb", "ish"), Insn(20, "cbnz", "w10, 40 <F+0x40>")]
        other_flag = retry[:5] + [Insn(20, "cbnz", "w11, 40 <F+0x40>")]
        # Clang's compare-exchange: a failed compare returns past a fence.
        fails = [Insn(0, "mov", "x8, x0"), Insn(4, "dmb", "ish"), Insn(8, "ldaxr", "w0, [x8]"),
                 Insn(12, "cmp", "w0, w1"), Insn(16, "b.ne", "24 <F+0x24>"), Insn(20, "stlxr", "w9, w2, [x8]"),
                 Insn(24, "clrex", ""), Insn(28, "dmb", "ish"), Insn(32, "ret", "")]
        unled = fails[:1] + fails[2:]
        cases = [
            (weaken.Sparc(), site("membar"), part("#LoadStore", "#StoreStore"), "tso", [], True),
            (weaken.Sparc(), site("membar"), part("#StoreStore"), "pso", [], False),
            (weaken.Sparc(), site("membar"), part("#StoreLoad"), "tso", [], False),
            (weaken.X86(), site("lock orq $0x0,(%rsp)"), part("lock"), "x86-tso", lock, True),
            # A load between: the fence orders the exchange before it.
            (weaken.X86(), site("lock orq $0x0,(%rsp)"), part("lock"), "x86-tso", loaded, False),
            (weaken.S390x(), site("bnor %r0"), part("serialisation"), "zarch", cs, True),
            (weaken.S390x(), site("bnor %r0"), part("serialisation"), "zarch", plain, False),
            (weaken.Power(), site("isync", 4), part("isync"), "ppc", isync, True),
            (weaken.Power(), site("isync", 4), part("isync"), "ppc", early, False),
            (weaken.AArch64(), site("dmb ish", 16), part("load-any"), "aarch64", retry, True),
            (weaken.AArch64(), site("dmb ish", 16), part("load-any"), "aarch64", other_flag, False),
            (weaken.AArch64(), site("dmb ish", 28), part("store-store", "store-load"), "aarch64", fails, True),
            (weaken.AArch64(), site("dmb ish", 28), part("load-any"), "aarch64", fails, False),
            # No fence before the exclusive load: the failed compare's own
            # fence is what orders the earlier stores.
            (weaken.AArch64(), site("dmb ish", 28), part("store-store", "store-load"), "aarch64", unled, False),
        ]
        for isa, where, form, model, insns, redundant in cases:
            with self.subTest(isa=type(isa).__name__, text=where.text, parts=sorted(form.parts), model=model):
                self.assertEqual(isa.redundant(where, form, model, insns) is not None, redundant)


if __name__ == "__main__":
    unittest.main()
