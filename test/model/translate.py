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
import re
import subprocess

from disassembly import TranslationError, disassemble, split_operands
import processors

POISON = 77777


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

    def __init__(self, statements=(), say="", args=(), flow="next", then=None):
        self.statements, self.say, self.args, self.flow = list(statements), say, list(args), flow
        # A second step of the same instruction, for one whose accesses are
        # not one indivisible step (an unlocked cmpxchg).
        self.then = then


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

# The plain arithmetic and its cc forms, one rule.
SPARC_ARITHMETIC = [op + cc for op in ("add", "sub", "and", "or", "xor") for cc in ("", "cc")]


class Machine:
    """A processor's rules: RULES maps an instruction's family to the method
    that gives its Step; FAMILIES, the mnemonics that a family stands for
    where it is not one itself. `models` are the memory models of
    memory-models.pml that the processor's row of the table of processors
    runs it under, by the names that a litmus program's expect line gives."""
    RULES = {}
    FAMILIES = {}
    models = ()

    def family(self, mnemonic):
        """The RULES key of a mnemonic, and the name its rule is given."""
        return mnemonic, mnemonic

    def value(self, site, text):
        """An operand's value: an immediate as written, else its register."""
        text = text.strip()
        if re.fullmatch(r"-?(0x[0-9a-f]+|[0-9]+)", text):
            return str(int(text, 0))
        return self.register(site, text)

    def step(self, site, insn, address_of):
        key, name = self.family(insn.mnemonic)
        rule = self.RULES.get(key)
        if rule is None:
            raise TranslationError("an instruction that the model does not know")
        return rule(self, site, insn, name, split_operands(insn.operands), address_of)

    def nop(self, site, insn, mnemonic, ops, address_of):
        return Step()

    def bind(self, objdump, library):
        """Reads what the rules need from the object beyond its functions."""

    def call_setup(self, site, args):
        """The statements that pass a call's arguments."""
        return [f"{site.reg(r)} = {a}" for r, a in zip(self.arguments, args)]

    def frame_declarations(self, registers):
        """Declarations that the thread's calls need besides registers."""
        return []

    def unconditional(self, mnemonic):
        """Whether a branch with a target is always taken."""
        return mnemonic in ("ba", "b", "jmp")

    def returns(self, insn):
        return insn.mnemonic.split(",")[0] in ("retl", "ret", "return", "retq")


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

    def address(self, site, text):
        m = re.fullmatch(r"\[\s*(%\w+)\s*(?:\+\s*0\s*)?\]", text.strip())
        if not m:
            raise TranslationError(f"the model knows only the word itself as an address, not {text}")
        return self.register(site, m.group(1))

    def assign(self, site, rd, expression):
        target = self.register(site, rd, write=True)
        return [f"{target} = {expression}"] if target else []

    def family(self, mnemonic):
        # Without its ,a ,pt ,pn.
        base = mnemonic.split(",")[0]
        return ("arithmetic" if base in SPARC_ARITHMETIC else base), base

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
Sparc.FAMILIES = {"arithmetic": SPARC_ARITHMETIC}


# --- 64-bit SPARC V9 ------------------------------------------------------------


class Sparc64(Sparc):
    """The SPARC rules in a 64-bit process. The words are still 32 bits, and
    the model keeps a word's value as the low half of a register; what the
    64-bit ABI adds is sra and srl by 0, the sign or zero extension of that
    half (of an int result, or after ld, which zero-extends), and addresses
    in the whole register, which the model's word index stands for. A 64-bit
    access (ldx, stx, casx) would reach the neighbouring word too: no rule
    knows one."""
    name = "sparc64"

    def extend(self, site, insn, base, ops, address_of):
        if len(ops) != 3 or ops[1] != "0":
            raise TranslationError(f"{base} {insn.operands}: only the extension of a word (a count of 0) is modelled")
        return Step(self.assign(site, ops[2], self.register(site, ops[0])))


Sparc64.RULES = {
    **{key: getattr(Sparc64, rule.__name__) for key, rule in Sparc.RULES.items()},
    "sra": Sparc64.extend, "srl": Sparc64.extend,
}
Sparc64.FAMILIES = Sparc.FAMILIES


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
    registers = X86_REGISTERS
    arguments = ["rdi", "rsi", "rdx"]
    result = accumulator = "rax"
    flags = ["fl_z", "fl_s", "fl_c", "fl_o"]
    delay_slots = False
    clobbered_by_call = ["rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"]
    # x86 never lets a store pass an earlier one: a store-store barrier is no
    # instruction at all.
    fences = {"full": "mfence", "store-store": None}
    swap_statement = ("xchg %esi,(%rdi)", "rdi", "rsi")
    stack_pointer, slot_size = "rsp", 8

    def register(self, site, text):
        m = re.fullmatch(r"%(\w+)", text.strip())
        if not m or m.group(1) not in self.registers:
            raise TranslationError(f"not a register: {text}")
        return site.reg(self.registers[m.group(1)])

    def is_memory(self, text):
        return text.strip().endswith(")")

    def address(self, site, text):
        m = re.fullmatch(r"(?:0x0)?\((%\w+)\)", text.strip())
        if not m or self.registers.get(m.group(1)[1:]) == self.stack_pointer:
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

    # GCC's sequentially consistent fence is a locked no-op on the thread's
    # own stack; the one locked atomic is the compare-exchange.
    LOCKED_FENCES = ("or $0x0,(%rsp)", "orq $0x0,(%rsp)")
    LOCKED_ATOMICS = ("cmpxchg", "cmpxchgl")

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
        if insn.operands in self.LOCKED_FENCES:
            # It waits for the buffer as mfence does.
            return Step([f"mm_mfence({site.thread})"], say="waits until the buffer is empty")
        if inner[0] not in self.LOCKED_ATOMICS:
            raise TranslationError(f"unknown locked instruction '{insn.text}'")
        src, dst = split_operands(inner[1])
        a, new = self.address(site, dst), self.register(site, src)
        rax = site.reg(self.accumulator)
        return Step([f"mm_locked_cmpxchg({site.thread}, {a}, {rax}, {new}, tmp)", f"tA = {rax}", "tB = tmp",
                     *self.flags_of_sub("tA", "tB"), f"{rax} = tmp"],
                    say="(buffer empty) reads {%d} = %d, compared with %d", args=[a, "tmp", "tA"])

    def cmpxchg(self, site, insn, mnemonic, ops, address_of):
        # Without its lock: a read, then a store in a step of its own, which
        # writes the word back as it read it when the compare fails; nothing
        # waits for the buffer.
        src, dst = ops
        a, new, rax, t = self.address(site, dst), self.register(site, src), site.reg(self.accumulator), site.thread
        store = Step([f"if :: fl_z -> mm_store({t}, {a}, {new}) :: else -> mm_store({t}, {a}, tmp) fi",
                      f"{rax} = tmp"], say="buffers {%d} = %d (unlocked)", args=[a, f"(fl_z -> {new} : tmp)"])
        return Step([f"mm_load({t}, {a}, tmp)", f"tA = {rax}", "tB = tmp", *self.flags_of_sub("tA", "tB")],
                    say="reads {%d} = %d, compared with %d (unlocked)", args=[a, "tmp", "tA"], then=store)

    def or_(self, site, insn, mnemonic, ops, address_of):
        # or $0 of the thread's own stack slot, a locked fence that lost its
        # lock: it changes nothing that another thread reads.
        if insn.operands not in ("$0x0,(%rsp)", "$0x0,(%esp)"):
            raise TranslationError(f"or {insn.operands}: only or of 0 into the stack top is modelled")
        return Step()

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
        r, sp, size = self.register(site, ops[0]), site.reg(self.stack_pointer), self.slot_size
        return Step([f"{sp} = {sp} - {size}", f"stack[{sp} / {size}] = {r}"])

    def pop(self, site, insn, mnemonic, ops, address_of):
        r, sp, size = self.register(site, ops[0]), site.reg(self.stack_pointer), self.slot_size
        return Step([f"{r} = stack[{sp} / {size}]", f"{sp} = {sp} + {size}"])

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
    "lock": X86_64.lock, "cmpxchg": X86_64.cmpxchg, "cmpxchgl": X86_64.cmpxchg,
    **{m: X86_64.or_ for m in ("or", "orl", "orq")}, "mov": X86_64.mov, "movl": X86_64.mov, "xchg": X86_64.xchg, "xchgl": X86_64.xchg,
    "lea": X86_64.lea, **{m: X86_64.compare for m in ("test", "testl", "cmp", "cmpl")},
    **{m: X86_64.add for m in ("add", "addl", "addq")}, **{m: X86_64.sub for m in ("sub", "subl", "subq")},
    "xor": X86_64.xor, "xorl": X86_64.xor, "set": X86_64.set_, "movzbl": X86_64.movzbl, "movzx": X86_64.movzbl,
    "push": X86_64.push, "pushq": X86_64.push, "pop": X86_64.pop, "popq": X86_64.pop, "j": X86_64.jump,
    "call": X86_64.call, "callq": X86_64.call, "ret": X86_64.ret, "retq": X86_64.ret, "mfence": X86_64.mfence,
}
X86_64.FAMILIES = {
    "set": [f"set{c}" for c in X86_CONDITIONS], "j": ["jmp"] + [f"j{c}" for c in X86_CONDITIONS],
    "lock": [f"lock {i}" for i in X86_64.LOCKED_ATOMICS + X86_64.LOCKED_FENCES],
    # Only as the prefixes of a multi-byte nop.
    **{p: [f"{p} nop"] for p in ("cs", "ds", "data16")},
}


# --- 32-bit x86 ----------------------------------------------------------------

I386_REGISTERS = {}
for full, names in {
    "eax": ["eax", "ax", "al"], "ebx": ["ebx", "bx", "bl"], "ecx": ["ecx", "cx", "cl"],
    "edx": ["edx", "dx", "dl"], "esi": ["esi", "si"], "edi": ["edi", "di"], "ebp": ["ebp", "bp"],
    "esp": ["esp", "sp"],
}.items():
    for n in names:
        I386_REGISTERS[n] = full

# The stack in 4-byte slots: a call enters with %esp at ENTRY_SP, its return
# address in that slot and its arguments in the slots above.
STACK_SLOTS, ENTRY_SP = 16, 48
RETURN_ADDRESS = 55555


class I386(X86_64):
    """The x86-TSO rules of x86-64 on the 32-bit object: arguments on the
    stack, %ebx set by the PIC thunk, and sched_yield@plt reached through
    %ebx, which must then hold the address that the PLT entry indexes."""
    name = "i386"
    registers = I386_REGISTERS
    arguments = []
    result = accumulator = "eax"
    clobbered_by_call = ["eax", "ecx", "edx"]
    swap_statement = ("xchg %eax,(%edx)", "edx", "eax")
    stack_pointer, slot_size = "esp", 4
    # Filled by bind() from the object: the thunks' names and the value that
    # %ebx must hold at a call of sched_yield@plt.
    thunks, got = set(), None

    def bind(self, objdump, library):
        names = [f"__x86.get_pc_thunk.{r}" for r in ("ax", "bx", "cx", "dx", "si", "di", "bp")]
        code = disassemble(objdump, library, names + ["sched_yield@plt"])
        self.thunks = set()
        for name in names:
            if name in code:
                body = [x.text for x in code[name]]
                if body != [f"mov (%esp),%e{name[-2:]}", "ret"]:
                    raise TranslationError(f"{name} is not mov (%esp),%e{name[-2:]}; ret: {body}")
                self.thunks.add(name[-2:])
        plt = code.get("sched_yield@plt", [])
        entry = re.fullmatch(r"\*(0x[0-9a-f]+)\(%ebx\)", plt[0].operands) if plt and plt[0].mnemonic == "jmp" else None
        relocations = subprocess.run([objdump, "-R", library], check=True, capture_output=True, text=True).stdout
        slot = re.search(r"^([0-9a-f]+)\s+R_386_JUMP_SLOT\s+sched_yield\b", relocations, re.M)
        self.got = int(slot.group(1), 16) - int(entry.group(1), 16) if entry and slot else None

    def slot(self, site, text):
        """The stack slot of an operand d(%esp), or None for any other."""
        m = re.fullmatch(r"(0x[0-9a-f]+|[0-9]+)?\(%esp\)", text.strip())
        if not m:
            return None
        offset = int(m.group(1) or "0", 0)
        if offset % 4:
            raise TranslationError(f"a stack operand off the slots: {text}")
        return f"stack[({site.reg('esp')} + {offset}) / 4]"

    def call_setup(self, site, args):
        sp = site.reg("esp")
        return [f"{sp} = {ENTRY_SP}", f"stack[{ENTRY_SP // 4}] = {RETURN_ADDRESS}"] + [
            f"stack[{ENTRY_SP // 4 + 1 + n}] = {a}" for n, a in enumerate(args)]

    def frame_declarations(self, registers):
        return [f"    int stack[{STACK_SLOTS}];"] if "esp" in registers else []

    def mov(self, site, insn, mnemonic, ops, address_of):
        src, dst = ops
        if self.slot(site, src):
            return Step([f"{self.register(site, dst)} = {self.slot(site, src)}"])
        if self.slot(site, dst):
            return Step([f"{self.slot(site, dst)} = {self.value(site, src)}"])
        return X86_64.mov(self, site, insn, mnemonic, ops, address_of)

    def ret(self, site, insn, mnemonic, ops, address_of):
        # A frame left unbalanced returns to a wrong address: the check says so.
        sp = site.reg("esp")
        return Step([f"assert({sp} == {ENTRY_SP} && stack[{sp} / 4] == {RETURN_ADDRESS})"], flow="return")

    def call(self, site, insn, mnemonic, ops, address_of):
        thunk = re.search(r"<__x86\.get_pc_thunk\.(\w+)>", insn.operands)
        if thunk:
            if thunk.group(1) not in self.thunks:
                raise TranslationError(f"calls a thunk that the object does not hold as expected: {insn.operands}")
            # call rel32 is 5 bytes: the thunk gives the next instruction's address.
            r = site.reg("e" + thunk.group(1))
            return Step([f"{r} = {insn.address + 5}"])
        if not re.search(r"<sched_yield@plt>", insn.operands):
            raise TranslationError(f"calls {insn.operands}; only sched_yield@plt and the PIC thunk are modelled")
        if self.got is None:
            raise TranslationError("no PLT entry of sched_yield through %ebx and its GOT slot in the object")
        return Step([f"assert({site.reg('ebx')} == {self.got})"]
                    + [f"{site.reg(r)} = POISON" for r in self.clobbered_by_call] + any_flags(self.flags),
                    say="calls sched_yield through the PLT with %ebx at the GOT; it may change %eax, %ecx,"
                        " %edx and the flags", flow=("call",))


# The same table, each rule as this class has it.
I386.RULES = {key: getattr(I386, rule.__name__) for key, rule in X86_64.RULES.items()}

# --- z/Architecture (s390x) ---------------------------------------------------

# The branch masks of the extended mnemonics: bit 8 >> cc taken.
S390X_MASKS = {
    "j": 15, "jo": 1, "jh": 2, "jp": 2, "jnle": 3, "jl": 4, "jm": 4, "jnhe": 5, "jlh": 6, "jne": 7, "jnz": 7,
    "je": 8, "jz": 8, "jnlh": 9, "jhe": 10, "jnl": 11, "jnm": 11, "jle": 12, "jnh": 13, "jnp": 13, "jno": 14,
}
# Entry: %r15 at the caller's frame, 8-byte slots; %r14 the return address.
S390X_STACK_SLOTS, S390X_ENTRY_SP = 40, 160


class S390x(Machine):
    """z/Architecture's rules: 32-bit words in the low halves of the 64-bit
    registers (a pointer here is a word's index, which fits), the condition
    code as two bits, and the frame that stmg/lmg keep in 8-byte slots."""
    name = "s390x"
    arguments = ["r2", "r3", "r4"]
    result = "r2"
    flags = ["cc_hi", "cc_lo"]
    delay_slots = False
    # What sched_yield may change: %r0 to %r5 and %r14 (the ABI's volatile ones).
    clobbered_by_call = ["r0", "r1", "r2", "r3", "r4", "r5", "r14"]
    # BCR 15,0 is objdump's br %r0; stores are never reordered with stores.
    fences = {"full": "br %r0", "store-store": None}
    # No one-instruction swap: a program with a bare swap has no zarch verdict.
    swap_statement = None

    def register(self, site, text):
        m = re.fullmatch(r"%r(\d+)", text.strip())
        if not m or int(m.group(1)) > 15:
            raise TranslationError(f"not a register: {text}")
        return site.reg("r" + m.group(1))

    def address(self, site, text):
        m = re.fullmatch(r"0\((%r\d+)\)", text.strip())
        if not m or m.group(1) == "%r15":
            raise TranslationError(f"the model knows only the word itself as an address, not {text}")
        return self.register(site, m.group(1))

    def slot(self, site, text, n=0):
        m = re.fullmatch(r"(-?\d+)\(%r15\)", text.strip())
        if not m or int(m.group(1)) % 8:
            raise TranslationError(f"a frame slot other than d(%r15): {text}")
        return f"stack[({site.reg('r15')} + {int(m.group(1)) + 8 * n}) / 8]"

    def set_cc(self, expression):
        return [f"cc_hi = ({expression}) / 2", f"cc_lo = ({expression}) % 2"]

    @staticmethod
    def sign(x):
        return f"(({x}) == 0 -> 0 : (({x}) < 0 -> 1 : 2))"

    def call_setup(self, site, args):
        return Machine.call_setup(self, site, args) + [
            f"{site.reg('r15')} = {S390X_ENTRY_SP}", f"{site.reg('r14')} = {RETURN_ADDRESS}"]

    def frame_declarations(self, registers):
        return [f"    int stack[{S390X_STACK_SLOTS}];"] if "r15" in registers else []

    def copy(self, site, insn, mnemonic, ops, address_of):
        # lr, lgr, lgfr: the low 32 bits, which is all a word's value has.
        return Step([f"{self.register(site, ops[0])} = {self.register(site, ops[1])}"])

    def lhi(self, site, insn, mnemonic, ops, address_of):
        return Step([f"{self.register(site, ops[0])} = {self.value(site, ops[1])}"])

    def load(self, site, insn, mnemonic, ops, address_of):
        r, a = self.register(site, ops[0]), self.address(site, ops[1])
        tested = self.set_cc(self.sign(r)) if mnemonic == "lt" else []
        return Step([f"mm_load({site.thread}, {a}, {r})"] + tested, say="reads {%d} = %d", args=[a, r])

    def store(self, site, insn, mnemonic, ops, address_of):
        # st %rN,0(%rB), and mvhi 0(%rB),imm.
        value, where = (ops[1], ops[0]) if mnemonic == "mvhi" else (ops[0], ops[1])
        a, v = self.address(site, where), self.value(site, value)
        return Step([f"mm_store({site.thread}, {a}, {v})"], say="buffers {%d} = %d", args=[a, v])

    def cs(self, site, insn, mnemonic, ops, address_of):
        old, new, a = self.register(site, ops[0]), self.register(site, ops[1]), self.address(site, ops[2])
        return Step([f"tA = {old}", f"mm_cs({site.thread}, {a}, tA, {new}, tmp)", f"{old} = tmp"]
                    + self.set_cc("(tmp == tA -> 0 : 1)"),
                    say="(serialized) reads {%d} = %d, compared with %d", args=[a, "tmp", "tA"])

    def bcr(self, site, insn, mnemonic, ops, address_of):
        # bnor %r0 is BCR 14,0 and br %r0 BCR 15,0: no branch, serialization.
        # br %r14 returns; any other target register is a jump the model lacks.
        if ops == ["%r0"]:
            return Step([f"mm_serialize({site.thread})"], say="serializes: waits until the buffer is empty")
        if mnemonic == "br" and ops == ["%r14"]:
            r14, r15 = site.reg("r14"), site.reg("r15")
            return Step([f"assert({r14} == {RETURN_ADDRESS} && {r15} == {S390X_ENTRY_SP})"], flow="return")
        raise TranslationError(f"{mnemonic} {ops[0]}: only BCR 14,0, BCR 15,0 and br %r14 are modelled")

    def add(self, site, insn, mnemonic, ops, address_of):
        # ahi r,i; ahik r,s,i; ar r,s; ark r,s,t.
        if len(ops) == 2:
            ops = [ops[0]] + ops
        to, a, b = self.register(site, ops[0]), self.value(site, ops[1]), self.value(site, ops[2])
        overflow = "(((tA < 0) == (tB < 0)) && ((tR < 0) != (tA < 0)))"
        return Step([f"tA = {a}", f"tB = {b}", "tR = tA + tB"] + self.set_cc(f"({overflow} -> 3 : {self.sign('tR')})")
                    + [f"{to} = tR"])

    def compare(self, site, insn, mnemonic, ops, address_of):
        # cr and chi: signed.
        a, b = self.register(site, ops[0]), self.value(site, ops[1])
        return Step(self.set_cc(f"({a} == {b} -> 0 : ({a} < {b} -> 1 : 2))"))

    def ltr(self, site, insn, mnemonic, ops, address_of):
        to, source = self.register(site, ops[0]), self.register(site, ops[1])
        return Step([f"{to} = {source}"] + self.set_cc(self.sign(to)))

    def lpr(self, site, insn, mnemonic, ops, address_of):
        # The absolute value; that of the most negative number overflows to itself.
        to, source = self.register(site, ops[0]), self.register(site, ops[1])
        return Step([f"tR = ({source} < 0 -> -{source} : {source})"]
                    + self.set_cc("(tR < 0 -> 3 : (tR == 0 -> 0 : 2))") + [f"{to} = tR"])

    def srl(self, site, insn, mnemonic, ops, address_of):
        r = self.register(site, ops[0])
        m = re.fullmatch(r"(\d+)", ops[1])
        if not m or not 0 < int(m.group(1)) < 32:
            raise TranslationError(f"srl by {ops[1]}: only a constant count from 1 to 31 is modelled")
        n = int(m.group(1))
        return Step([f"{r} = ({r} >> {n}) & {(1 << (32 - n)) - 1}"])

    def lay(self, site, insn, mnemonic, ops, address_of):
        m = re.fullmatch(r"(-?\d+)\(%r15\)", ops[1])
        if ops[0] != "%r15" or not m:
            raise TranslationError(f"lay {insn.operands}: only the frame's own adjustment is modelled")
        r15 = site.reg("r15")
        return Step([f"{r15} = {r15} + {int(m.group(1))}"])

    def multiple(self, site, insn, mnemonic, ops, address_of):
        # stmg/lmg rF,rL,d(%r15): the registers from rF to rL, in 8-byte slots.
        first, last = (int(self.register(site, o)[1:]) for o in ops[:2])
        if first > last:
            raise TranslationError(f"{mnemonic} wrapping round from %r15 to %r0")
        slots = [(self.register(site, f"%r{n}"), self.slot(site, ops[2], n - first)) for n in range(first, last + 1)]
        if mnemonic == "stmg":
            return Step([f"{where} = {r}" for r, where in slots])
        # In register order: %r15, whose slot the others' addresses depend on,
        # is always the last one loaded.
        return Step([f"{r} = {where}" for r, where in slots])

    def jump(self, site, insn, mnemonic, ops, address_of):
        target = re.match(r"([0-9a-f]+)\s*<", insn.operands)
        if not target:
            raise TranslationError(f"a branch without a target: {insn.text}")
        if mnemonic == "j":
            return Step(flow=("jump", address_of(int(target.group(1), 16))))
        return Step(flow=("branch", f"(({S390X_MASKS[mnemonic]} >> (3 - (cc_hi * 2 + cc_lo))) & 1)",
                          address_of(int(target.group(1), 16)), False))

    def brasl(self, site, insn, mnemonic, ops, address_of):
        if ops[0] != "%r14" or not re.search(r"<sched_yield(@plt)?>", ops[1]):
            raise TranslationError(f"calls {insn.operands}; only sched_yield is modelled")
        return Step([f"{site.reg(r)} = POISON" for r in self.clobbered_by_call] + any_flags(self.flags),
                    say="calls sched_yield, which may change %r0 to %r5, %r14 and the condition code",
                    flow=("call",))

    def unconditional(self, mnemonic):
        return mnemonic == "j"

    def returns(self, insn):
        return insn.mnemonic == "br" and insn.operands == "%r14"


S390x.RULES = {
    "nopr": S390x.nop, "lr": S390x.copy, "lgr": S390x.copy, "lgfr": S390x.copy, "lhi": S390x.lhi,
    "l": S390x.load, "lt": S390x.load, "st": S390x.store, "mvhi": S390x.store, "cs": S390x.cs,
    "bnor": S390x.bcr, "br": S390x.bcr, "ahi": S390x.add, "ahik": S390x.add, "ar": S390x.add, "ark": S390x.add,
    "cr": S390x.compare, "chi": S390x.compare, "ltr": S390x.ltr, "lpr": S390x.lpr, "srl": S390x.srl,
    "lay": S390x.lay, "stmg": S390x.multiple, "lmg": S390x.multiple, "brasl": S390x.brasl,
    **{m: S390x.jump for m in S390X_MASKS},
}

# The rules of each rule key; every row of the table of processors that SPIN
# models gets its machine, under the row's own models.
RULES = {"sparc": Sparc, "sparc64": Sparc64, "x86_64": X86_64, "i386": I386, "s390x": S390x}


def _machine(row):
    machine = RULES[row["rules"]]()
    machine.models = tuple(row["spin"])
    return machine


MACHINES = {key: _machine(row) for key, row in processors.ROWS.items() if row.get("spin")}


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
            if not machine.unconditional(base):
                todo.append(i + (2 if machine.delay_slots else 1))
            continue
        if machine.returns(insn):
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
        return f"atomic {{ {inner} }}" + (f"; {block(step.then, i)}" if step.then else "")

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
