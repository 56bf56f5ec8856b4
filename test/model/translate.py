# SPDX-License-Identifier: MIT
"""Translates the library's functions, as objdump shows them, into Promela:
one table of instruction rules per processor. An instruction that a table
does not know stops the translation with the function and the instruction
named; nothing is skipped. Unreachable padding after the last return is
never executed and is not translated.

Registers become local variables of the calling thread; every word of memory
goes through the memory model's load, store and atomic operations
(memory-models.pml). A register that nothing set holds POISON, so code that
relies on one reads a wrong value or indexes memory out of range.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from disassembly import split_operands  # noqa: E402

POISON = 77777


class TranslationError(Exception):
    pass


def c_string(text):
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%")


def any_flags(flags):
    """Each flag may be anything afterwards: both values are explored."""
    return [f"if :: {f} = 0 :: {f} = 1 fi" for f in flags]


def ult(a, b):
    """Unsigned a < b, for 32-bit values held in Promela's signed int."""
    return f"(((({a}) < 0) != (({b}) < 0)) -> (({b}) < 0) : (({a}) < ({b})))"


class Step:
    """One instruction's effect: the statements, every access and every wait
    a memory model's mm_* rule, one that waits first; and a printf of what it
    did. `flow` is 'next', 'return',
    ('branch', condition, target, annulled) or ('jump', target)."""

    def __init__(self, statements=(), say="", args=(), flow="next"):
        self.statements, self.say, self.args, self.flow = list(statements), say, list(args), flow


class Site:
    """One call of a library function by one thread of a litmus program."""

    def __init__(self, thread, label, function):
        self.thread, self.label, self.function = thread, label, function
        self.registers = set()

    def reg(self, name):
        self.registers.add(name)
        return name


# --- SPARC V8+ ---------------------------------------------------------------

SPARC_BRANCHES = {
    "ba": "1", "b": "1", "bn": "0",
    "bne": "!icc_z", "bnz": "!icc_z", "be": "icc_z", "bz": "icc_z",
    "bg": "!(icc_z || (icc_n != icc_v))", "ble": "(icc_z || (icc_n != icc_v))",
    "bge": "(icc_n == icc_v)", "bl": "(icc_n != icc_v)",
    "bgu": "!(icc_c || icc_z)", "bleu": "(icc_c || icc_z)",
    "bcc": "!icc_c", "bgeu": "!icc_c", "bcs": "icc_c", "blu": "icc_c",
    "bpos": "!icc_n", "bneg": "icc_n", "bvc": "!icc_v", "bvs": "icc_v",
}

SPARC_WINDOWED = [f"{bank}{i}" for bank in "oli" for i in range(8)]


class Machine:
    """A processor's rules: RULES maps an instruction's family to the method
    that gives its Step."""
    RULES = {}

    def family(self, mnemonic):
        """The RULES key of a mnemonic, and the name its rule is given."""
        return mnemonic, mnemonic

    def step(self, site, insn, address_of):
        key, name = self.family(insn.mnemonic)
        rule = self.RULES.get(key)
        if rule is None:
            raise TranslationError("an instruction that the model does not know")
        return rule(self, site, insn, name, split_operands(insn.operands), address_of)

    def nop(self, site, insn, mnemonic, ops, address_of):
        return Step()


class Sparc(Machine):
    name = "sparc"
    arguments = ["o0", "o1", "o2"]
    result = "o0"
    flags = ["icc_n", "icc_z", "icc_v", "icc_c"]
    delay_slots = True
    # What a call to sched_yield may leave changed: the outs (the callee's
    # ins) and the global registers that the ABI does not preserve.
    clobbered_by_call = ["o0", "o1", "o2", "o3", "o4", "o5", "g1"]
    # The litmus format's barrier statements, as this processor writes them.
    fences = {"full": "membar #LoadLoad|#LoadStore|#StoreLoad|#StoreStore", "store-store": "membar #StoreStore"}
    # The litmus format's swap: the instruction, its address and value registers.
    swap_statement = ("swap [%o0], %o1", "o0", "o1")

    def register(self, site, text, write=False):
        text = text.strip()
        aliases = {"%sp": "%o6", "%fp": "%i6"}
        text = aliases.get(text, text)
        m = re.fullmatch(r"%([goli])([0-7])", text)
        if not m:
            raise TranslationError(f"not a register: {text}")
        if text == "%g0":
            return None if write else "0"
        return site.reg(m.group(1) + m.group(2))

    def value(self, site, text):
        text = text.strip()
        if re.fullmatch(r"-?(0x[0-9a-f]+|[0-9]+)", text):
            return str(int(text, 0))
        return self.register(site, text)

    def address(self, site, text):
        m = re.fullmatch(r"\[\s*(%\w+)\s*(?:\+\s*0\s*)?\]", text.strip())
        if not m:
            raise TranslationError(f"the model knows only the word itself as an address, not {text}")
        return self.register(site, m.group(1))

    def assign(self, site, rd, expression):
        target = self.register(site, rd, write=True)
        return [f"{target} = {expression}"] if target else []

    def family(self, mnemonic):
        # Without its ,a ,pt ,pn; the plain arithmetic and its cc forms are one rule.
        base = mnemonic.split(",")[0]
        return ("arithmetic" if re.fullmatch(r"(add|sub|and|or|xor)(cc)?", base) else base), base

    def mov(self, site, insn, base, ops, address_of):
        return Step(self.assign(site, ops[1], self.value(site, ops[0])))

    def clr(self, site, insn, base, ops, address_of):
        if ops[0].startswith("["):
            return self.st(site, insn, base, ["%g0", ops[0]], address_of)
        return Step(self.assign(site, ops[0], "0"))

    def sethi(self, site, insn, base, ops, address_of):
        m = re.fullmatch(r"%hi\((0x[0-9a-f]+|[0-9]+)\)", ops[0])
        if not m:
            raise TranslationError(f"sethi of something other than a constant: {ops[0]}")
        return Step(self.assign(site, ops[1], str(int(m.group(1), 0) & ~0x3FF)))

    def ld(self, site, insn, base, ops, address_of):
        a = self.address(site, ops[0])
        target = self.register(site, ops[1], write=True) or "tmp"
        return Step([f"mm_load({site.thread}, {a}, {target})"], say="reads {%d} = %d", args=[a, target])

    def st(self, site, insn, base, ops, address_of):
        v, a = self.value(site, ops[0]), self.address(site, ops[1])
        return Step([f"mm_store({site.thread}, {a}, {v})"], say="buffers {%d} = %d", args=[a, v])

    def swap(self, site, insn, base, ops, address_of):
        # swap [a], %g0 stores 0 and drops the old value.
        a, v = self.address(site, ops[0]), self.register(site, ops[1])
        return Step([f"tB = {v}", f"mm_swap({site.thread}, {a}, tB, tmp)"] + self.assign(site, ops[1], "tmp"),
                    say="reads {%d} = %d, buffers %d and holds the word", args=[a, "tmp", "tB"])

    def cas(self, site, insn, base, ops, address_of):
        a, expected, v = self.address(site, ops[0]), self.value(site, ops[1]), self.register(site, ops[2])
        return Step([f"tA = {expected}", f"tB = {v}", f"mm_cas({site.thread}, {a}, tA, tB, tmp)"]
                    + self.assign(site, ops[2], "tmp"),
                    say="reads {%d} = %d (compared with %d)", args=[a, "tmp", "tA"])

    # Each membar kind's rule; the one that waits comes first.
    MEMBAR = {"StoreLoad": "mm_membar_store_load", "StoreStore": "mm_membar_store_store",
              "LoadLoad": "mm_membar_load_load", "LoadStore": "mm_membar_load_store"}

    def membar(self, site, insn, base, ops, address_of):
        mask = {m.lstrip("#") for m in insn.operands.replace(" ", "").split("|")}
        unknown = mask - set(self.MEMBAR)
        if unknown:
            raise TranslationError(f"membar with {sorted(unknown)}, which the model does not know")
        return Step([f"{self.MEMBAR[kind]}({site.thread})" for kind in self.MEMBAR if kind in mask],
                    say="waits until the buffer is empty" if "StoreLoad" in mask else "")

    def call(self, site, insn, base, ops, address_of):
        if not re.search(r"<sched_yield(@plt)?>", insn.operands):
            raise TranslationError(f"calls {insn.operands}; only sched_yield is modelled")
        return Step([f"{site.reg(r)} = POISON" for r in self.clobbered_by_call + ["o7"]] + any_flags(self.flags),
                    say="calls sched_yield, which may change the out registers, g1 and the condition codes",
                    flow=("call",))

    def save_(self, site, insn, base, ops, address_of):
        return Step(self.save(site, ops))

    def restore_(self, site, insn, base, ops, address_of):
        return Step(self.restore(site, ops))

    def ret(self, site, insn, base, ops, address_of):
        return Step(flow="return")

    def return_(self, site, insn, base, ops, address_of):
        if ops != ["%i7 + 8"]:
            raise TranslationError(f"return to {insn.operands}")
        return Step(self.restore(site, []), flow="return")

    def branch_(self, site, insn, base, ops, address_of):
        return self.branch(site, insn, ops, address_of)

    def arithmetic_(self, site, insn, base, ops, address_of):
        return self.arithmetic(site, base, ops)

    def arithmetic(self, site, base, ops):
        arithmetic = {"add": "+", "sub": "-", "and": "&", "or": "|", "xor": "^"}
        if base == "cmp":
            base, ops = "subcc", ops + ["%g0"]
        elif base == "tst":
            base, ops = "orcc", ["%g0", ops[0], "%g0"]
        elif base in ("inc", "dec"):
            ops = [ops[0], "1", ops[0]] if len(ops) == 1 else [ops[1], ops[0], ops[1]]
            base = "add" if base == "inc" else "sub"
        elif base == "neg":
            ops = ["%g0", ops[0], ops[-1]]
            base = "sub"
        if len(ops) != 3:
            raise TranslationError(f"{base} with operands {ops}")
        a, b = self.value(site, ops[0]), self.value(site, ops[1])
        statements = [f"tA = {a}", f"tB = {b}"]
        if base in ("addx", "addc"):
            statements.append("tR = tA + tB + icc_c")
        elif base in ("subx", "subc"):
            statements.append("tR = tA - tB - icc_c")
        else:
            op = base[:-2] if base.endswith("cc") else base
            statements.append(f"tR = tA {arithmetic[op]} tB")
            if base.endswith("cc"):
                statements += ["icc_n = (tR < 0)", "icc_z = (tR == 0)"]
                if op == "sub":
                    statements += [f"icc_c = {ult('tA', 'tB')}",
                                   "icc_v = (((tA < 0) != (tB < 0)) && ((tR < 0) != (tA < 0)))"]
                elif op == "add":
                    statements += [f"icc_c = {ult('tR', 'tA')}",
                                   "icc_v = (((tA < 0) == (tB < 0)) && ((tR < 0) != (tA < 0)))"]
                else:
                    statements += ["icc_c = 0", "icc_v = 0"]
        return Step(statements + self.assign(site, ops[2], "tR"))

    def branch(self, site, insn, ops, address_of):
        parts = insn.mnemonic.split(",")
        annulled = "a" in parts[1:]
        if ops and ops[0] in ("%xcc",):
            raise TranslationError("a branch on %xcc: the model keeps 32-bit condition codes only")
        if ops and ops[0] == "%icc":
            ops = ops[1:]
        target = re.match(r"([0-9a-f]+)\s*<", ops[-1])
        if not target:
            raise TranslationError(f"branch without a target: {insn.text}")
        return Step(flow=("branch", SPARC_BRANCHES[parts[0]], address_of(int(target.group(1), 16)), annulled))

    def save(self, site, ops):
        # The callee's window: its ins are the caller's outs; the caller's
        # locals and ins wait in the window save area until restore.
        statements = [f"w_{r} = {site.reg(r)}" for r in SPARC_WINDOWED if r[0] in "li"]
        statements += [f"{site.reg('i' + r[1])} = {site.reg(r)}" for r in SPARC_WINDOWED if r[0] == "o"]
        statements += [f"{site.reg(r)} = POISON" for r in SPARC_WINDOWED if r[0] in "lo"]
        site.registers.update(f"w_{r}" for r in SPARC_WINDOWED if r[0] in "li")
        if ops and ops[2] != "%sp":
            raise TranslationError(f"save into {ops[2]}")
        return statements

    def restore(self, site, ops):
        statements = []
        if ops and ops != ["%g0", "%g0", "%g0"]:
            a, b = self.value(site, ops[0]), self.value(site, ops[1])
            statements.append(f"tR = {a} + {b}")
        statements += [f"{site.reg('o' + r[1])} = {site.reg(r)}" for r in SPARC_WINDOWED if r[0] == "i"]
        statements += [f"{site.reg(r)} = w_{r}" for r in SPARC_WINDOWED if r[0] in "li"]
        site.registers.update(f"w_{r}" for r in SPARC_WINDOWED if r[0] in "li")
        if ops and ops != ["%g0", "%g0", "%g0"]:
            statements += self.assign(site, ops[2], "tR")
        return statements


Sparc.RULES = {
    "nop": Sparc.nop, "arithmetic": Sparc.arithmetic_, "mov": Sparc.mov, "clr": Sparc.clr, "sethi": Sparc.sethi,
    "ld": Sparc.ld, "lduw": Sparc.ld, "st": Sparc.st, "stw": Sparc.st, "swap": Sparc.swap, "cas": Sparc.cas,
    "membar": Sparc.membar, "call": Sparc.call, "save": Sparc.save_, "restore": Sparc.restore_,
    "retl": Sparc.ret, "ret": Sparc.ret, "return": Sparc.return_,
    **{m: Sparc.arithmetic_ for m in ("addx", "addc", "subx", "subc", "cmp", "tst", "inc", "dec", "neg")},
    **{m: Sparc.branch_ for m in SPARC_BRANCHES},
}


# --- x86-64 ------------------------------------------------------------------

X86_REGISTERS = {}
for full, names in {
    "rax": ["rax", "eax", "ax", "al"], "rbx": ["rbx", "ebx", "bx", "bl"],
    "rcx": ["rcx", "ecx", "cx", "cl"], "rdx": ["rdx", "edx", "dx", "dl"],
    "rsi": ["rsi", "esi", "si", "sil"], "rdi": ["rdi", "edi", "di", "dil"],
    "rbp": ["rbp", "ebp", "bp", "bpl"], "rsp": ["rsp", "esp", "sp", "spl"],
}.items():
    for n in names:
        X86_REGISTERS[n] = full
for i in range(8, 16):
    for suffix in ("", "d", "w", "b"):
        X86_REGISTERS[f"r{i}{suffix}"] = f"r{i}"

X86_CONDITIONS = {
    "e": "fl_z", "z": "fl_z", "ne": "!fl_z", "nz": "!fl_z", "s": "fl_s", "ns": "!fl_s",
    "g": "(!fl_z && fl_s == fl_o)", "ge": "(fl_s == fl_o)", "l": "(fl_s != fl_o)", "le": "(fl_z || fl_s != fl_o)",
    "a": "(!fl_c && !fl_z)", "ae": "!fl_c", "nb": "!fl_c", "b": "fl_c", "c": "fl_c", "be": "(fl_c || fl_z)",
}


class X86_64(Machine):
    name = "x86_64"
    arguments = ["rdi", "rsi", "rdx"]
    result = "rax"
    flags = ["fl_z", "fl_s", "fl_c", "fl_o"]
    delay_slots = False
    clobbered_by_call = ["rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"]
    # x86 never lets a store pass an earlier one: a store-store barrier is no
    # instruction at all.
    fences = {"full": "mfence", "store-store": None}
    swap_statement = ("xchg %esi,(%rdi)", "rdi", "rsi")

    def register(self, site, text):
        m = re.fullmatch(r"%(\w+)", text.strip())
        if not m or m.group(1) not in X86_REGISTERS:
            raise TranslationError(f"not a register: {text}")
        return site.reg(X86_REGISTERS[m.group(1)])

    def is_memory(self, text):
        return text.strip().endswith(")")

    def address(self, site, text):
        m = re.fullmatch(r"(?:0x0)?\((%\w+)\)", text.strip())
        if not m or X86_REGISTERS.get(m.group(1)[1:]) == "rsp":
            raise TranslationError(f"the model knows only the word itself as an address, not {text}")
        return self.register(site, m.group(1))

    def value(self, site, text):
        text = text.strip()
        if text.startswith("$"):
            return str(int(text[1:], 0))
        return self.register(site, text)

    def flags_of_sub(self, a, b):
        # Flags of a - b, with a and b already in tA and tB.
        return ["tR = tA - tB", "fl_z = (tR == 0)", "fl_s = (tR < 0)", f"fl_c = {ult('tA', 'tB')}",
                "fl_o = (((tA < 0) != (tB < 0)) && ((tR < 0) != (tA < 0)))"]

    def family(self, mnemonic):
        # A condition-code family is one rule: set<cc> and j<cc>.
        return ("set" if mnemonic.startswith("set") and mnemonic[3:] in X86_CONDITIONS else
                "j" if mnemonic.startswith("j") else mnemonic), mnemonic

    def prefixed(self, site, insn, mnemonic, ops, address_of):
        # A prefixed multi-byte nop: padding that a compiler may place inside
        # a function to align a loop.
        if not re.match(r"(data16\s+|cs\s+)*nop", insn.operands):
            raise TranslationError("an instruction that the model does not know")
        return Step()

    def lock(self, site, insn, mnemonic, ops, address_of):
        inner = insn.operands.split(None, 1)
        if inner[0] not in ("cmpxchg", "cmpxchgl"):
            raise TranslationError(f"unknown locked instruction '{insn.text}'")
        src, dst = split_operands(inner[1])
        a, new = self.address(site, dst), self.register(site, src)
        rax = site.reg("rax")
        return Step([f"mm_locked_cmpxchg({site.thread}, {a}, {rax}, {new}, tmp)", f"tA = {rax}", "tB = tmp",
                     *self.flags_of_sub("tA", "tB"), f"{rax} = tmp"],
                    say="(buffer empty) reads {%d} = %d, compared with %d", args=[a, "tmp", "tA"])

    def mov(self, site, insn, mnemonic, ops, address_of):
        t, (src, dst) = site.thread, ops
        if self.is_memory(dst):
            a, v = self.address(site, dst), self.value(site, src)
            return Step([f"mm_store({t}, {a}, {v})"], say="buffers {%d} = %d", args=[a, v])
        if self.is_memory(src):
            a, r = self.address(site, src), self.register(site, dst)
            return Step([f"mm_load({t}, {a}, {r})"], say="reads {%d} = %d", args=[a, r])
        return Step([f"{self.register(site, dst)} = {self.value(site, src)}"])

    def xchg(self, site, insn, mnemonic, ops, address_of):
        mem_ops = [o for o in ops if self.is_memory(o)]
        if not mem_ops:
            r0, r1 = self.register(site, ops[0]), self.register(site, ops[1])
            return Step([f"tmp = {r0}", f"{r0} = {r1}", f"{r1} = tmp"])
        a = self.address(site, mem_ops[0])
        r = self.register(site, [o for o in ops if not self.is_memory(o)][0])
        return Step([f"tB = {r}", f"mm_locked_xchg({site.thread}, {a}, tB, tmp)", f"{r} = tmp"],
                    say="(buffer empty) reads {%d} = %d, writes %d", args=[a, "tmp", "tB"])

    def lea(self, site, insn, mnemonic, ops, address_of):
        m = re.fullmatch(r"(-?0x[0-9a-f]+|-?[0-9]+)?\((%\w+)?(?:,(%\w+)(?:,([1248]))?)?\)", ops[0])
        if not m:
            raise TranslationError(f"lea of {ops[0]}")
        terms = [str(int(m.group(1), 0))] if m.group(1) else []
        if m.group(2):
            terms.append(self.register(site, m.group(2)))
        if m.group(3):
            terms.append(f"{self.register(site, m.group(3))} * {m.group(4) or 1}")
        return Step([f"{self.register(site, ops[1])} = {' + '.join(terms) or '0'}"])

    def compare(self, site, insn, mnemonic, ops, address_of):
        # A memory operand is read first, through the memory model.
        statements, say, args, values = [], "", [], []
        for o in ops:
            if self.is_memory(o):
                a = self.address(site, o)
                statements.append(f"mm_load({site.thread}, {a}, tmp)")
                say, args = "reads {%d} = %d", [a, "tmp"]
                values.append("tmp")
            else:
                values.append(self.value(site, o))
        a, b = values
        if mnemonic.startswith("test"):
            statements += [f"tR = {a} & {b}", "fl_z = (tR == 0)", "fl_s = (tR < 0)", "fl_c = 0", "fl_o = 0"]
        else:
            statements += [f"tA = {b}", f"tB = {a}", *self.flags_of_sub("tA", "tB")]
        return Step(statements, say=say, args=args)

    def add(self, site, insn, mnemonic, ops, address_of):
        a, dst = self.value(site, ops[0]), self.register(site, ops[1])
        return Step([f"tA = {dst}", f"tB = {a}", "tR = tA + tB", "fl_z = (tR == 0)", "fl_s = (tR < 0)",
                     f"fl_c = {ult('tR', 'tA')}", "fl_o = (((tA < 0) == (tB < 0)) && ((tR < 0) != (tA < 0)))",
                     f"{dst} = tR"])

    def sub(self, site, insn, mnemonic, ops, address_of):
        a, dst = self.value(site, ops[0]), self.register(site, ops[1])
        return Step([f"tA = {dst}", f"tB = {a}", *self.flags_of_sub("tA", "tB"), f"{dst} = tR"])

    def xor(self, site, insn, mnemonic, ops, address_of):
        if ops[0] != ops[1]:
            raise TranslationError("xor of two registers: only the zeroing idiom is modelled")
        return Step([f"{self.register(site, ops[0])} = 0", "fl_z = 1", "fl_s = 0", "fl_c = 0", "fl_o = 0"])

    def set_(self, site, insn, mnemonic, ops, address_of):
        r = self.register(site, ops[0])
        return Step([f"{r} = ({r} & ~255) | ({X86_CONDITIONS[mnemonic[3:]]} -> 1 : 0)"])

    def movzbl(self, site, insn, mnemonic, ops, address_of):
        if not re.fullmatch(r"%[a-d]l", ops[0]):
            raise TranslationError(f"movzbl from {ops[0]}")
        return Step([f"{self.register(site, ops[1])} = {self.register(site, ops[0])} & 255"])

    def push(self, site, insn, mnemonic, ops, address_of):
        r, sp = self.register(site, ops[0]), site.reg("rsp")
        return Step([f"{sp} = {sp} - 8", f"stack[{sp} / 8] = {r}"])

    def pop(self, site, insn, mnemonic, ops, address_of):
        r, sp = self.register(site, ops[0]), site.reg("rsp")
        return Step([f"{r} = stack[{sp} / 8]", f"{sp} = {sp} + 8"])

    def jump(self, site, insn, mnemonic, ops, address_of):
        target = re.match(r"([0-9a-f]+)\s*<", insn.operands)
        if not target:
            raise TranslationError(f"indirect jump '{insn.text}'")
        if mnemonic == "jmp":
            return Step(flow=("jump", address_of(int(target.group(1), 16))))
        if mnemonic[1:] not in X86_CONDITIONS:
            raise TranslationError(f"unknown condition in '{insn.text}'")
        return Step(flow=("branch", X86_CONDITIONS[mnemonic[1:]], address_of(int(target.group(1), 16)), False))

    def call(self, site, insn, mnemonic, ops, address_of):
        if not re.search(r"<sched_yield(@plt)?>", insn.operands):
            raise TranslationError(f"calls {insn.operands}; only sched_yield is modelled")
        return Step([f"{site.reg(r)} = POISON" for r in self.clobbered_by_call] + any_flags(self.flags),
                    say="calls sched_yield, which may change the caller-saved registers and the flags",
                    flow=("call",))

    def ret(self, site, insn, mnemonic, ops, address_of):
        return Step(flow="return")

    def mfence(self, site, insn, mnemonic, ops, address_of):
        return Step([f"mm_mfence({site.thread})"], say="waits until the buffer is empty")


X86_64.RULES = {
    **{m: X86_64.nop for m in ("endbr64", "nop", "nopl", "nopw")},
    **{m: X86_64.prefixed for m in ("cs", "ds", "data16")},
    "lock": X86_64.lock, "mov": X86_64.mov, "movl": X86_64.mov, "xchg": X86_64.xchg, "xchgl": X86_64.xchg,
    "lea": X86_64.lea, **{m: X86_64.compare for m in ("test", "testl", "cmp", "cmpl")},
    **{m: X86_64.add for m in ("add", "addl", "addq")}, **{m: X86_64.sub for m in ("sub", "subl", "subq")},
    "xor": X86_64.xor, "xorl": X86_64.xor, "set": X86_64.set_, "movzbl": X86_64.movzbl, "movzx": X86_64.movzbl,
    "push": X86_64.push, "pushq": X86_64.push, "pop": X86_64.pop, "popq": X86_64.pop, "j": X86_64.jump,
    "call": X86_64.call, "callq": X86_64.call, "ret": X86_64.ret, "retq": X86_64.ret, "mfence": X86_64.mfence,
}


MACHINES = {"sparc": Sparc(), "x86_64": X86_64()}


def reachable(machine, body, start_index=0):
    """Indices of the instructions that execution from the entry can reach
    as steps of their own; a delay slot runs as part of its branch."""
    index = {x.address: i for i, x in enumerate(body)}
    seen, todo = set(), [start_index]
    while todo:
        i = todo.pop()
        if i in seen or i >= len(body):
            continue
        seen.add(i)
        insn = body[i]
        base = insn.mnemonic.split(",")[0]
        target = re.search(r"\b([0-9a-f]+) <", insn.operands)
        is_branch = (base in SPARC_BRANCHES) if machine.delay_slots else insn.mnemonic.startswith("j")
        if is_branch and target:
            todo.append(index[int(target.group(1), 16)])
            if base not in ("ba", "b", "jmp"):
                todo.append(i + (2 if machine.delay_slots else 1))
            continue
        if base in ("retl", "ret", "return", "retq"):
            continue
        if machine.delay_slots and base == "call":
            todo.append(i + 2)
            continue
        todo.append(i + 1)
    return sorted(seen)


def translate_call(machine, body, site):
    """Promela for one call, from its entry to the label `site.label`_end."""
    addresses = {x.address for x in body}
    entry = body[0].address

    def address_of(target):
        if target not in addresses:
            raise TranslationError(f"branch to {target:x}, outside {site.function}")
        return target

    def label(i):
        return f"{site.label}_{body[i].address - entry:x}"

    def where(i):
        return c_string(f"P{site.thread} {site.function}+0x{body[i].address - entry:x}: {body[i].text}")

    def effect(i):
        insn = body[i]
        try:
            return machine.step(site, insn, address_of)
        except (TranslationError, KeyError, IndexError, ValueError) as e:
            raise TranslationError(f"{site.function}+0x{insn.address - entry:x}: {insn.text}: {e}") from None

    def delay_slot(i):
        step = effect(i + 1)
        if step.flow != "next":
            raise TranslationError(f"{site.function}+0x{body[i + 1].address - entry:x}: a control transfer in a delay slot")
        return step

    def block(step, i, note=""):
        say = f"  -- {step.say}" if step.say else note
        printf = f'printf("{where(i)}{say}\\n"{"".join(", " + a for a in step.args)})'
        inner = "; ".join(step.statements + [printf])
        return f"atomic {{ {inner} }}"

    def decision(condition, i, note):
        return f'atomic {{ ({condition}) -> printf("{where(i)}  -- {note}\\n") }}'

    order = reachable(machine, body)
    lines = []
    for i in order:
        step, here = effect(i), label(i)
        flow = step.flow
        if flow == "next":
            if i + 1 not in order:
                raise TranslationError(f"{site.function}: runs past its last instruction")
            lines.append(f"{here}: {block(step, i)};")
        elif flow == ("call",):
            if machine.delay_slots:
                # The delay slot runs before the callee.
                lines.append(f"{here}: {block(delay_slot(i), i + 1)};")
                lines.append(f"{block(step, i)}; goto {label(i + 2)};")
            else:
                lines.append(f"{here}: {block(step, i)};")
        elif flow == "return":
            lines.append(f"{here}: {block(step, i)};")
            if machine.delay_slots:
                lines.append(f"{block(delay_slot(i), i + 1)};")
            lines.append(f"goto {site.label}_end;")
        elif flow[0] == "jump":
            lines.append(f"{here}: goto {site.label}_{flow[1] - entry:x};")
        else:
            _, condition, target, annulled = flow
            taken = f"{site.label}_{target - entry:x}"
            if not machine.delay_slots:
                lines += [f"{here}: if",
                          f"  :: {decision(condition, i, 'taken')}; goto {taken}",
                          f"  :: {decision('!(' + condition + ')', i, 'not taken')}; goto {label(i + 1)}",
                          "  fi;"]
                continue
            delay = block(delay_slot(i), i + 1)
            if condition == "1":
                # Always taken: the delay slot runs unless annulled.
                lines.append(f"{here}: {decision('1', i, 'taken')};" + ("" if annulled else f" {delay};") + f" goto {taken};")
                continue
            # An annulled conditional branch runs its delay slot only if taken.
            lines += [f"{here}: if",
                      f"  :: {decision(condition, i, 'taken')}; {delay}; goto {taken}",
                      f"  :: {decision('!(' + condition + ')', i, 'not taken')};"
                      + ("" if annulled else f" {delay};") + f" goto {label(i + 2)}",
                      "  fi;"]
    lines.append(f"{site.label}_end: skip;")
    return lines
