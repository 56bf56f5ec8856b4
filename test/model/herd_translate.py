# SPDX-License-Identifier: MIT
"""Translates the library's functions, as objdump shows them, into herd7's
syntax for each weakly ordered processor: one table of instruction rules
per processor. herd.py runs what it writes.

Each call of the library becomes every instruction of the function that
execution can reach from its entry, in the order the object lays them out:

- every branch stays a branch, backwards ones included (the retry of an
  exclusive pair, a compare-and-swap that lost, the waiting path of
  enter): herd7 unrolls each loop up to its -unroll bound and discards a
  run that goes further, and the condition asks for a mark that each
  thread sets after its last call, so that only runs in which every call
  returned count. A return jumps to the call's end. Frame code (stack,
  link register, TOC) is left out, but on ARM a stack slot that keeps data
  is a word of the call's own;
- a call of sched_yield touches no memory: the registers that the ABI lets
  it change hold POISON after it, and the flags must not be read after it
  before an instruction sets them;
- a result that herd7 cannot compute (clz, cntlzw, seqz, sete, which turn
  the word read into "was it 0") becomes a condition on the word read;
- every call gets registers of its own, so that a thread may call several.

Padding that no path reaches is not translated. An instruction on a path
that the processor's table does not know, a branch out of the function or
a call of anything else stops the translation with its function, offset
and text.
"""
import os
import re

from disassembly import Insn, TranslationError, annotate_got_loads, disassemble, split_operands
import litmus
import processors


# Table actions besides a herd7 mnemonic (a string: the instruction kept,
# under that name) or a function of (operands, call) returning lines.
# FRAME: kept out as frame code, and only if it touches a frame register.
# CALL: a call, of sched_yield alone.
DROP, RETURN, FRAME, CALL = "drop", "return", "frame", "call"

# What a register holds after a call that may change it: a value that no
# program uses, and an immediate that every processor's move encodes
# (herd7 refuses one that its instruction could not hold).
POISON = 0x7700


class Branch:
    """A branch whose last operand is its target; herd7 spells it 'name',
    and where herd7 has no compare with zero of its own (bnez on RISC-V
    and MIPS) gives it the processor's zero register as the second
    operand."""
    def __init__(self, name, unconditional=False, against_zero=False):
        self.name, self.unconditional, self.against_zero = name, unconditional, against_zero


def decimal(text):
    return re.sub(r"(-?)0x([0-9a-f]+)", lambda m: str(int(m.group(1) + m.group(2), 16)), text)


# --- Processors ---------------------------------------------------------------

class Processor:
    header = cat = key = ""
    # What objdump puts before a function's name at its code (see
    # disassembly.disassemble).
    entry = ""
    # herd7's own options, besides the model. -optace true leaves out,
    # before the model sees them, the executions in which a read takes its
    # value from a store later in program order: what each model's own
    # coherence axiom forbids, pruned early, without which herd7 takes
    # minutes over the loops that it unrolls.
    options = ("-optace", "true")
    address_registers_kept = False   # True: a register that held an address is never a scratch one
    register = re.compile(r"$^")
    arguments, result = (), ""
    pool = ()
    frame_registers = ()
    # Frame code that goes through memory (a save or a restore) moves only
    # these registers, in an operand that is an access through the stack
    # or frame pointer: one that moves any other keeps data on the stack,
    # which leaving it out as frame code would lose. None: the processor
    # models its stack slots itself (ARM).
    stack_access = saved = None
    # The class of a call's stack frame, where data in it is modelled.
    frame = None
    # What frame code can never be (mnemonic prefixes): losing one of these
    # as frame code would drop the very access or barrier under test.
    never_frame = ()
    delay_slots = False
    table = {}
    # The instructions that turn the word read into "was it 0": herd7 cannot
    # compute them, so the result names that word instead. Each entry reads
    # (destination, source) out of the operands, or says how a count of
    # leading zeros becomes the test when shifted right by 5.
    zero_tests = {}
    # herd7's name of the register that objdump calls zero, which reads as 0.
    zero_register = None
    comment = re.compile(r"\s*(//|#|@).*$")
    # The registers that the ABI lets a call change, by the names that a
    # call's registers go by (canonical), and the instructions that set and
    # read the flags.
    clobbered = ()
    flag_setters = flag_readers = frozenset()

    def canonical(self, name):
        return name

    @property
    def jump(self):
        """herd7's spelling of the processor's unconditional branch."""
        return next(a.name for a in self.table.values() if isinstance(a, Branch) and a.unconditional)

    def rename(self, operands, call):
        """The operands in the call's own registers."""
        def one(m):
            name = self.canonical(m.group(1))
            return self.zero_register if name == "zero" and self.zero_register else call.physical(name)
        return self.register.sub(one, operands)

    def spell(self, physical, original):
        """The physical register written in the width of the original."""
        return physical

    def herd_register(self, physical):
        return physical

    def is_return(self, insn):
        return self.table.get(insn.mnemonic) == RETURN

    def is_frame(self, operands):
        return any(re.search(rf"(?<![\w%]){re.escape(r)}\b", operands) for r in self.frame_registers)

    def keeps_data(self, operands):
        """Whether frame code with these operands stores or loads a
        register that no frame saves."""
        if self.stack_access is None:
            return False
        parts = split_operands(operands)
        if not any(self.stack_access.search(p) for p in parts):
            return False
        moved = [p for p in parts if not self.stack_access.search(p) and not re.match(r"[#$\d-]", p)]
        return not all(self.saved.fullmatch(p) for p in moved)

    def prepare(self, functions, objdump, library):
        """The functions as the translation reads them."""
        return functions

    def names(self, operands):
        """The canonical names of the registers that the operands use."""
        return [self.canonical(m.group(1)) for m in self.register.finditer(operands)]

    def mark(self, physical):
        return self.move(physical, 1)

    def joined(self, call):
        """Another path joins the code here: what the instructions before
        left for the next (a test for zero) holds on one path alone."""
        call.derived.clear()

    def restart(self, call):
        """A copy of the call's code begins: the state that the
        instructions before it left does not reach it."""
        self.joined(call)
        call.ahead = set()
        if call.frame:
            call.frame.restart()

    def callees(self, function, code, successors):
        """The function called by each call of the code, by its index: the
        symbol that objdump names at the call."""
        called = {}
        for n, insn in enumerate(code):
            if self.table.get(insn.mnemonic) == CALL:
                symbol = re.search(r"<([^>+]+)>", insn.operands)
                called[n] = symbol and re.sub(r"^.*plt_call\.|@.*$", "", symbol.group(1))
        return called

    def stack(self, insn, operands, call, where):
        """The lines of an instruction that uses the call's stack frame for
        data, or None for one that does not."""
        return None


class AArch64(Processor):
    header = "AArch64"
    register = re.compile(r"\b([wx])(\d+)\b")
    arguments, result = ("0", "1", "2"), "0"
    pool = tuple(str(n) for n in range(29))
    frame_registers = ("sp", "x29", "x30")
    stack_access, saved = re.compile(r"\[(sp|x29)\b"), re.compile(r"[xw](19|2\d|30)|sp")
    never_frame = ("ldxr", "stxr", "ldaxr", "stlxr", "ldar", "stlr", "dmb")
    comment = re.compile(r"\s*//.*$")

    def spell(self, physical, original):
        return original[0] + physical

    def herd_register(self, physical):
        return "X" + physical

    def rename(self, operands, call):
        return self.register.sub(lambda m: self.spell(call.physical(m.group(2)), m.group(1)), operands)

    def names(self, operands):
        return [m.group(2) for m in self.register.finditer(operands)]

    # x0 to x18; x30, the link register, is frame code's.
    clobbered = tuple(str(n) for n in range(19))
    flag_setters, flag_readers = frozenset({"cmp"}), frozenset({"b.ne", "b.eq", "cset"})

    load = staticmethod(lambda value, address: [f"ldr w{value},[x{address}]"])
    store = staticmethod(lambda value, address: [f"str w{value},[x{address}]"])
    add = staticmethod(lambda to, source, k: [f"add w{to},w{source},#{k}"])
    move = staticmethod(lambda r, value: [f"mov w{r},#{value}"])
    fences = {"full": ["dmb ish"], "store-store": ["dmb ishst"]}

    table = {
        "mov": "mov", "ldr": "ldr", "str": "str", "ldar": "ldar", "stlr": "stlr",
        "ldxr": "ldxr", "stxr": "stxr", "ldaxr": "ldaxr", "stlxr": "stlxr",
        "add": "add", "sub": "sub", "cmp": "cmp", "cset": "cset",
        "dmb": "dmb", "nop": DROP, "ret": RETURN,
        # Clang clears the monitor on a compare-and-swap's failing path, where
        # no exclusive store follows in the pass: herd7 has no clrex.
        "clrex": DROP,
        "b": Branch("b", unconditional=True), "b.ne": Branch("b.ne"), "b.eq": Branch("b.eq"),
        "cbnz": Branch("cbnz"), "cbz": Branch("cbz"), "stp": FRAME, "ldp": FRAME, "bl": CALL,
    }


class RISCV(Processor):
    header = "RISCV"
    register = re.compile(r"\b(zero|ra|sp|gp|tp|t[0-6]|s(?:1[01]|[0-9])|a[0-7])\b")
    arguments, result = ("a0", "a1", "a2"), "a0"
    pool = tuple(f"x{n}" for n in range(5, 32))
    frame_registers = ("sp", "ra")
    stack_access, saved = re.compile(r"\((sp|s0|fp)\)"), re.compile(r"ra|sp|fp|s\d+")
    never_frame = ("fence", "lr.", "sc.", "amo")
    zero_tests = {"seqz": "zero"}
    zero_register = "x0"
    # ra, the link register, is frame code's.
    clobbered = tuple(f"t{n}" for n in range(7)) + tuple(f"a{n}" for n in range(8))

    load = staticmethod(lambda value, address: [f"lw {value},0({address})"])
    store = staticmethod(lambda value, address: [f"sw {value},0({address})"])
    add = staticmethod(lambda to, source, k: [f"addiw {to},{source},{k}"])
    move = staticmethod(lambda r, value: [f"li {r},{value}"])
    fences = {"full": ["fence rw,rw"], "store-store": ["fence w,w"]}

    @staticmethod
    def fence(operands, call):
        # herd7 has no device accesses: i and o order nothing here.
        if not operands:
            return ["fence rw,rw"]
        sets = [s.replace("i", "").replace("o", "") for s in split_operands(operands)]
        if not all(sets):
            raise TranslationError(f"a fence ordering only device accesses: {operands}")
        return [f"fence {sets[0]},{sets[1]}"]

    @staticmethod
    def add_of(immediate, registers):
        # objdump writes addw for the compressed addiw too.
        def emit(operands, call):
            to, source, k = split_operands(operands)
            name = immediate if re.fullmatch(r"-?\d+", k) else registers
            return [f"{name} {to},{source},{k}"]
        return emit

    @staticmethod
    def amo(name):
        # The memory operand of an AMO or lr/sc is '(reg)': herd7 wants '0(reg)'.
        def emit(operands, call):
            return [f"{name} " + re.sub(r"(?<![\w)])\(", "0(", operands)]
        return emit

    table = {
        "lw": "lw", "sw": "sw", "li": "li", "mv": "mv", "sext.w": "sext.w", "ret": RETURN, "nop": DROP, "jal": CALL,
        "j": Branch("j", unconditional=True), "bne": Branch("bne"), "beq": Branch("beq"),
        "bnez": Branch("bne", against_zero=True), "beqz": Branch("beq", against_zero=True),
    }
    table.update({"addw": add_of.__func__("addiw", "addw"), "addiw": add_of.__func__("addiw", "addw"),
                  "add": add_of.__func__("addi", "add"), "addi": add_of.__func__("addi", "add"),
                  "sd": FRAME, "ld": FRAME, "fence": fence.__func__})
    for order in ("", ".aq", ".rl", ".aqrl"):
        for base in ("lr.w", "sc.w", "amoswap.w", "amoadd.w"):
            table[base + order] = amo.__func__(base + order)


class PPC(Processor):
    header = "PPC"
    register = re.compile(r"\br(\d+)\b")
    arguments, result = ("r3", "r4", "r5"), "r3"
    # r0 reads as 0 where a base register is expected: it stays unallocated.
    pool = tuple(f"r{n}" for n in range(3, 32) if n != 13)
    frame_registers = ("r1", "r2", "r12")
    # r0 carries the link register to its slot (mflr r0), r2 the TOC pointer.
    stack_access, saved = re.compile(r"\(r1\)"), re.compile(r"r([012]|1[4-9]|2\d|3[01])")
    never_frame = ("lwarx", "stwcx.", "sync", "hwsync", "lwsync", "isync")
    zero_tests = {"cntlzw": "clz", "srwi": "shift"}

    def rename(self, operands, call):
        return self.register.sub(lambda m: "r0" if m.group(1) == "0" else call.physical("r" + m.group(1)), operands)

    def names(self, operands):
        return ["r" + m.group(1) for m in self.register.finditer(operands)]

    # r0 is never renamed, and r12 is frame code's.
    clobbered = tuple(f"r{n}" for n in range(3, 12))
    flag_setters = frozenset({"cmpw", "cmpwi", "cmplw", "stwcx."})
    flag_readers = frozenset({"bne", "beq", "bne-", "bne+", "beq-", "beq+"})

    load = staticmethod(lambda value, address: [f"lwz {value},0({address})"])
    store = staticmethod(lambda value, address: [f"stw {value},0({address})"])
    add = staticmethod(lambda to, source, k: [f"addi {to},{source},{k}"])
    move = staticmethod(lambda r, value: [f"li {r},{value}"])
    fences = {"full": ["sync"], "store-store": ["lwsync"]}

    @staticmethod
    def indexed(name):
        # objdump writes the zero base as 0; herd7 wants r0, which reads as 0.
        def emit(operands, call):
            to, base, index = split_operands(operands)
            return [f"{name} {to},{'r0' if base == '0' else base},{index}"]
        return emit

    @staticmethod
    def no_op(operands, call):
        if operands.replace(" ", "") != "r2,r2,0":
            raise TranslationError(f"ori {operands}")
        return []

    table = {
        "lwz": "lwz", "stw": "stw", "li": "li", "mr": "mr", "addi": "addi", "add": "add",
        "cmpw": "cmpw", "cmpwi": "cmpwi", "extsw": "extsw",
        # herd7 has no cmplw. Signed and unsigned compares set CR0's eq bit
        # alike, and the table knows only the branches on eq.
        "cmplw": "cmpw",
        "hwsync": "sync", "sync": "sync", "lwsync": "lwsync", "isync": "isync",
        "nop": DROP, "ori": no_op.__func__, "blr": RETURN,
        "b": Branch("b", unconditional=True), "bne": Branch("bne"), "beq": Branch("beq"),
        # The - and + of a branch are hints to the predictor alone.
        "bne-": Branch("bne"), "bne+": Branch("bne"), "beq-": Branch("beq"), "beq+": Branch("beq"),
        "mflr": DROP, "mtlr": DROP, "std": FRAME, "stdu": FRAME, "ld": FRAME, "addis": FRAME, "bl": CALL,
    }
    table.update({"lwarx": indexed.__func__("lwarx"), "stwcx.": indexed.__func__("stwcx.")})


class PPC64(PPC):
    # ELFv1: ZOR_X names the function's descriptor in .opd, .ZOR_X its
    # code. A call goes through a stub that saves the TOC pointer, and the
    # caller restores it after (ld r2,40(r1)): frame code.
    entry = "."


class ARMFrame:
    """A call's stack slots by offset: their registers, each initialised to
    the slot's own word; and, in the copy of the call's code under way, the
    offsets that it surely stored, the registers that hold a slot's
    address, with its offset, whether it used a slot and whether sp moved
    since."""
    def __init__(self):
        self.slots = {}
        self.restart()

    def restart(self):
        # A copy of the code uses the same slots, from what it does itself.
        self.stored, self.aliases, self.used, self.moved = set(), {}, False, False

    def state(self):
        return set(self.stored), dict(self.aliases), self.used, self.moved

    def enter(self, states):
        """A place where the ways in meet: what holds on every one of them
        holds here."""
        if not states:
            return
        self.stored = set.intersection(*(s[0] for s in states))
        self.aliases = {r: o for r, o in states[0][1].items() if all(s[1].get(r) == o for s in states)}
        self.used, self.moved = any(s[2] for s in states), any(s[3] for s in states)

    def slot(self, call, offset):
        if offset not in self.slots:
            self.slots[offset] = call.thread.initialised(f"slot{call.thread.number}_{call.number}_{offset}")
        self.used = True
        return self.slots[offset]


class ARM(Processor):
    header = "ARM"
    register = re.compile(r"\b(r\d+|ip|lr)\b")
    arguments, result = ("r0", "r1", "r2"), "r0"
    # herd7 gives LR and FP no meaning of their own but the link that bl
    # writes, and no translation keeps a bl: ARMv5's compare-and-swap call
    # needs them besides R0 to R12.
    pool = tuple(f"R{n}" for n in range(13)) + ("LR", "FP")
    # Thumb code that pushed lr uses it as a scratch register (the status of
    # a strex): it is renamed like any other, and returns are found by shape.
    frame_registers = ("sp", "pc")
    frame = ARMFrame
    never_frame = ("ldrex", "strex", "dmb")
    zero_tests = {"clz": "clz", "lsrs": "shift", "lsr": "shift"}
    comment = re.compile(r"\s*[@;].*$")

    def canonical(self, name):
        return {"ip": "r12", "lr": "r14"}.get(name, name)

    clobbered = ("r0", "r1", "r2", "r3", "r12", "r14")
    flag_setters = frozenset({"cmp", "cmp.w", "movs", "adds", "subs", "lsrs"})
    flag_readers = frozenset({"bne", "bne.n", "beq", "beq.n", "strne"})

    load = staticmethod(lambda value, address: [f"ldr {value},[{address}]"])
    store = staticmethod(lambda value, address: [f"str {value},[{address}]"])
    add = staticmethod(lambda to, source, k: [f"add {to},{source},#{k}"])
    move = staticmethod(lambda r, value: [f"mov {r},#{value}"])
    fences = {"full": ["dmb ish"], "store-store": ["dmb ishst"]}

    @staticmethod
    def memory(name):
        # herd7 reads [Rn] but not [Rn, #0].
        def emit(operands, call):
            operands = re.sub(r"\[\s*(\w+)\s*,\s*#0\s*\]", r"[\1]", operands)
            if re.search(r"\[[^]]*,", operands):
                raise TranslationError(f"{name} with an offset: {operands}")
            return [f"{name} {operands}"]
        return emit

    def is_return(self, insn):
        # Thumb returns by bx lr, or by popping the saved lr into pc.
        return insn.mnemonic == "bx" or (insn.mnemonic in ("pop", "ldr.w") and "pc" in insn.operands)

    def stack(self, insn, operands, call, where):
        # Each slot of the frame, [sp, #n], is a word of its own that only
        # this call touches: herd7 keeps a thread's accesses to one word in
        # program order under every model, as the stack is. An access
        # through a register that add rX, sp, #n set is one to that word.
        # sp may move only before the first slot is used and after the
        # last, and a slot is read only once the call surely stored it.
        frame = call.frame
        if self.is_return(insn):
            if self.canonical(self.result) in frame.aliases:
                raise TranslationError(f"{where}: returns a stack slot's address")
            return None
        ops = split_operands(operands)
        name = insn.mnemonic
        # Where else the address went, the model could not tell which
        # accesses reach the slot.
        outside = {self.canonical(r) for r in self.register.findall(re.sub(r"\[\w+", "[", operands))}
        if outside & set(frame.aliases):
            raise TranslationError(f"{where}: uses a stack slot's address other than as an access's base")
        if name in ("push", "pop") or ops[:1] == ["sp"]:
            if name not in ("push", "pop") and not (name in ("add", "sub") and ops[1:2] == ["sp"]
                                                    and re.fullmatch(r"#\d+", ops[-1])):
                raise TranslationError(f"{where}: moves sp as frame code does not")
            if frame.used:
                frame.moved = True
            return []
        bases = {self.canonical(r) for r in re.findall(r"\[(\w+)", operands)}
        through_alias = bases & set(frame.aliases)
        if not re.search(r"\bsp\b", operands) and not through_alias:
            return None
        slot = re.fullmatch(r"\[(\w+)(?:, #(\d+))?\]", ops[-1])
        if not through_alias:
            if frame.moved:
                raise TranslationError(f"{where}: uses the stack after sp moved past its slots")
            alias = re.fullmatch(r"#(\d+)", ops[-1]) if name == "add" and ops[1:2] == ["sp"] else None
            if alias or (name == "mov" and ops[1:] == ["sp"]):
                frame.aliases[self.canonical(ops[0])] = int(alias.group(1)) if alias else 0
                return []
        base = slot and self.canonical(slot.group(1))
        placed = base in frame.aliases and not slot.group(2) if through_alias else base == "sp"
        if name not in ("ldr", "str", "strne") or len(ops) != 2 or not placed or "sp" in ops[0]:
            raise TranslationError(f"{where}: a stack access that the model cannot place")
        offset = frame.aliases[base] if through_alias else int(slot.group(2) or 0)
        if name == "ldr" and offset not in frame.stored:
            raise TranslationError(f"{where}: reads a stack slot before the call surely stored it")
        if name == "str" and not any(target > insn.address for target in call.ahead):
            frame.stored.add(offset)
        value = self.rename(ops[0], call)
        call.derived.pop(value, None)
        return [f"{name} {value}, [{frame.slot(call, offset)}]"]

    table = {
        "mov": "mov", "movs": "mov", "adds": "add", "add": "add", "add.w": "add", "subs": "sub", "sub": "sub",
        "cmp": "cmp", "cmp.w": "cmp", "dmb": "dmb", "nop": DROP, "nop.w": DROP, "push": DROP,
        "bx": RETURN, "pop": DROP, "ldr.w": FRAME,
        "b": Branch("b", unconditional=True), "b.n": Branch("b", unconditional=True),
        "bne": Branch("bne"), "bne.n": Branch("bne"), "beq": Branch("beq"), "beq.n": Branch("beq"),
        "cbnz": Branch("cbnz"), "cbz": Branch("cbz"), "bl": CALL, "blx": CALL,
    }
    for name in ("ldr", "str", "strne", "ldrex", "strex"):
        table[name] = memory.__func__(name)


class MIPS(Processor):
    header = "MIPS"
    register = re.compile(r"(?<![\w$])(zero|at|v[01]|a[0-7]|t[0-9]|s[0-8]|gp|sp|ra|fp)\b")
    arguments, result = ("a0", "a1", "a2"), "v0"
    pool = tuple(f"${n}" for n in range(1, 26))
    frame_registers = ("sp", "gp", "ra", "t9")
    stack_access, saved = re.compile(r"\((sp|fp|s8)\)"), re.compile(r"s[0-8]|fp|ra|gp|sp")
    never_frame = ("ll", "sc", "sync")
    delay_slots = True
    zero_register = "$0"
    # t9 and ra are frame code's.
    clobbered = ("at", "v0", "v1") + tuple(f"a{n}" for n in range(8)) + tuple(f"t{n}" for n in range(9))

    load = staticmethod(lambda value, address: [f"lw {value},0({address})"])
    store = staticmethod(lambda value, address: [f"sw {value},0({address})"])
    add = staticmethod(lambda to, source, k: [f"addiu {to},{source},{k}"])
    move = staticmethod(lambda r, value: [f"li {r},{value}"])
    # MIPS has one barrier.
    fences = {"full": ["sync"], "store-store": ["sync"]}

    table = {
        "ll": "ll", "sc": "sc", "lw": "lw", "sw": "sw", "li": "li", "move": "move", "sync": "sync",
        "addiu": "addiu", "addu": "addu", "sltiu": "sltiu", "nop": DROP, "jr": RETURN,
        "b": Branch("b", unconditional=True), "beq": Branch("beq"), "bne": Branch("bne"),
        "beqz": Branch("beq", against_zero=True), "bnez": Branch("bne", against_zero=True),
        "sd": FRAME, "ld": FRAME, "daddiu": FRAME, "daddu": FRAME, "lui": FRAME, "jalr": CALL,
    }
    # What leaves its first operand as it was.
    keeps_first = ("sw", "sd", "sync", "nop", "jr", "jalr", "b", "beq", "bne", "beqz", "bnez")

    def prepare(self, functions, objdump, library):
        # A call goes through t9, loaded from the GOT entry of the function called.
        annotate_got_loads(re.sub(r"objdump$", "readelf", objdump), library, functions)
        return functions

    def callees(self, function, code, successors):
        """jalr t9 calls what t9 was loaded with from the GOT on every path
        to it."""
        def transfer(insn, facts):
            if self.table.get(insn.mnemonic) == CALL:
                return frozenset()
            written = split_operands(insn.operands)[:1]
            if not written or insn.mnemonic in self.keeps_first:
                return facts
            facts = frozenset(f for f in facts if f[0] != written[0])
            entry = re.search(r"<(\w+)@got>", insn.operands)
            return facts | {(written[0], entry.group(1))} if insn.mnemonic in ("ld", "lw") and entry else facts
        held = must(code, successors, transfer)
        called = {}
        for n, insn in enumerate(code):
            if self.table.get(insn.mnemonic) == CALL:
                symbols = {symbol for register, symbol in held[n] if register == insn.operands}
                called[n] = symbols.pop() if len(symbols) == 1 else None
        return called


class ARMel(ARM):
    """ARMv5TE in ARM state, whose atomics and fences are calls of libgcc's
    __sync_* helpers in the object, which call the kernel's user helpers.
    Each helper call is expanded in place (every instruction of it that its
    entry reaches, its registers r4 to r11 its own, r0 to r3 and ip shared
    with the caller, as the procedure call standard has them), and each
    call of a kernel helper through the address that the helper loads from
    its literal pool becomes that helper's documented contract
    (Documentation/arm/kernel_user_helpers): __kuser_cmpxchg at 0xffff0fc0
    an exclusive pair with the barriers that it includes, a full barrier on
    each side of the store; __kuser_memory_barrier at 0xffff0fa0 a full
    barrier. The proof rests on that contract: the code behind those
    addresses is the kernel's, not the object's."""
    LIBGCC = ("__sync_val_compare_and_swap_4", "__sync_synchronize")
    # r0 the old value, r1 the new one, r2 the word; r0 is 0 once stored,
    # else not 0; r3, ip and the flags are the registers besides r0 that it
    # may change. An exclusive store that fails is retried, as the helper
    # does. A compare that fails stores nothing and, needing no barrier,
    # is given none after it. '@n' is the contract's line n.
    KERNEL = {
        0xffff0fc0: ("__kuser_cmpxchg", ["dmb ish", "ldrex r3, [r2]", "cmp r3, r0", "bne @10", "strex r3, r1, [r2]",
                                         "cmp r3, #0", "bne @1", "dmb ish", "mov r0, #0", "b @11", "mov r0, #1",
                                         f"mov r3, #{POISON}", f"mov ip, #{POISON}"]),
        0xffff0fa0: ("__kuser_memory_barrier", ["dmb ish"]),
    }
    # Addresses in the expanded code: the library's times SPREAD, each helper's
    # instructions just after the call that they replace.
    SPREAD = 256
    table = ARM.table

    def prepare(self, functions, objdump, library):
        helpers = disassemble(objdump, library, list(self.LIBGCC))
        called = {i.operands.split("<")[-1].rstrip(">") for insns in functions.values() for i in insns
                  if i.mnemonic == "bl"}
        missing = [h for h in self.LIBGCC if h not in helpers and h in called]
        if missing:
            raise TranslationError(f"the object holds no {', '.join(missing)}")
        self.helpers = {insns[0].address: (name, insns) for name, insns in helpers.items()}
        return {name: self.expand(name, insns) for name, insns in functions.items()}

    @staticmethod
    def target(insn):
        return int(insn.operands.split("<")[0].split(",")[-1].strip(), 16)

    def expand(self, function, insns):
        out = []
        for insn in insns:
            at = insn.address * self.SPREAD
            where = f"{function}+{insn.address - insns[0].address:#x}: {insn.text}"
            if insn.mnemonic == "bl":
                target = self.target(insn)
                if target not in self.helpers:
                    # A call that is no helper (sched_yield) stays, for the table to judge.
                    out.append(Insn(at, insn.mnemonic, insn.operands))
                    continue
                out += self.helper(at, *self.helpers[target])
            elif insn.mnemonic == "popeq" and "pc" in insn.operands:
                # A return taken on equal: on not equal the call goes on.
                out += [Insn(at, "bne", f"{at + 2:x}"), Insn(at + 1, "pop", insn.operands)]
            elif isinstance(self.table.get(insn.mnemonic), Branch):
                out.append(Insn(at, insn.mnemonic, f"{self.target(insn) * self.SPREAD:x}"))
            elif insn.mnemonic.startswith(".word"):
                continue
            elif insn.mnemonic in ("blx", "bx") and insn.operands != "lr" or "pc" in insn.operands.split("{")[0]:
                raise TranslationError(f"{where}: a call or a load that the library itself must not make")
            else:
                out.append(Insn(at, insn.mnemonic, insn.operands))
        return out

    def helper(self, at, name, insns):
        """Every instruction of the helper that its entry reaches, at the
        addresses after `at`, its branches kept: each return becomes a jump
        to the code after the call, each call of a kernel helper that
        helper's contract."""
        def own(operands):
            # The helper's r4 to r11 are not the caller's: it saves and restores them.
            return re.sub(r"\br([4-9]|1[01])\b", lambda m: f"r{20 + int(m.group(1))}", operands)

        def where(insn):
            return f"{name}+{insn.address - insns[0].address:#x}: {insn.text}"

        def pool(insn):
            # A load from the literal pool; ARM state reads pc as the
            # instruction's address plus 8.
            m = re.fullmatch(r"(r\d+), \[pc(?:, #(\d+))?\]", insn.operands.split("@")[0].strip())
            return m and insn.mnemonic == "ldr" and (m.group(1), insn.address + 8 + int(m.group(2) or 0))

        position = {insn.address: n for n, insn in enumerate(insns)}

        def successors(n):
            insn = insns[n]
            if self.is_return(insn) or insn.mnemonic == "bx":
                return []
            if insn.mnemonic.startswith(".word"):
                raise TranslationError(f"{where(insn)}: runs into the literal pool")
            if isinstance(self.table.get(insn.mnemonic), Branch):
                if self.target(insn) not in position:
                    raise TranslationError(f"{where(insn)}: a branch out of the helper")
                to = position[self.target(insn)]
                return [to] if self.table[insn.mnemonic].unconditional else [n + 1, to]
            return [n + 1]

        after = reachable(successors, len(insns))
        order = sorted(after)
        returns = [insns[n] for n in order if self.is_return(insns[n]) and insns[n].mnemonic == "pop"]
        index = {old: new for new, old in enumerate(order)}

        def loaded(insn, facts):
            literal = pool(insn)
            if not literal:
                return facts
            word = [x for x in insns if x.address == literal[1] and x.mnemonic == ".word"]
            if not word:
                raise TranslationError(f"{where(insn)}: no literal at {literal[1]:x}")
            return frozenset(f for f in facts if f[0] != literal[0]) | {(literal[0], int(word[0].operands, 16))}
        literals = must([insns[n] for n in order], [[index[m] for m in after[n]] for n in order], loaded)
        written_literals = {register for facts in literals for register, _ in facts}

        join = at + self.SPREAD - 1
        out, start, branches = [], {}, []
        for n, facts in zip(order, literals):
            insn = insns[n]
            here = start[insn.address] = at + 1 + len(out)
            if pool(insn):
                continue
            if self.is_return(insn) and insn.mnemonic == "pop" and insn.text != returns[0].text:
                raise TranslationError(f"{where(insn)}: returns by another pop than the first return's")
            if insn.mnemonic == "push" and returns and \
                    returns[0].text == insn.text.replace("push", "pop").replace("lr}", "pc}"):
                # The helper's own frame, which its returns pop: the caller's sp is where it was.
                continue
            if not self.is_return(insn) and (insn.mnemonic in ("push", "pop") or re.search(r"\bsp\b", insn.operands)):
                raise TranslationError(f"{where(insn)}: a helper's use of the stack, which its caller's frame would not show")
            written = split_operands(insn.operands)[:1]
            if written and written[0] in written_literals and insn.mnemonic not in ("blx", "bx", "cmp"):
                raise TranslationError(f"{where(insn)}: writes the register that holds a kernel helper's address")
            if insn.mnemonic in ("blx", "bx") and insn.operands != "lr":
                address = dict(facts).get(insn.operands)
                kernel = self.KERNEL.get(address)
                if kernel is None:
                    raise TranslationError(f"{where(insn)}: calls "
                                           f"{f'{address:#x}' if address else insn.operands}, which is no helper modelled")
                lines = [line.split(None, 1) + [""] for line in kernel[1]]
                out.extend(Insn(here + k, mnemonic, re.sub(r"@(\d+)", lambda m: f"{here + int(m.group(1)):x}", operands.strip()))
                           for k, (mnemonic, operands, *_) in enumerate(lines))
                if insn.mnemonic == "bx":
                    # A tail call: the kernel helper returns to the caller.
                    out.append(Insn(at + 1 + len(out), "b", f"{join:x}"))
                continue
            if self.is_return(insn):
                out.append(Insn(here, "b", f"{join:x}"))
                continue
            if insn.mnemonic in ("bl", "blx", "bx"):
                raise TranslationError(f"{where(insn)}: a call that the helpers must not make")
            if isinstance(self.table.get(insn.mnemonic), Branch):
                branches.append((len(out), self.target(insn)))
                out.append(Insn(here, insn.mnemonic, "0"))
                continue
            out.append(Insn(here, insn.mnemonic, own(insn.operands)))
        for place, target in branches:
            out[place] = Insn(out[place].address, out[place].mnemonic, f"{start[target]:x}")
        if len(out) >= self.SPREAD - 1:
            raise TranslationError(f"{name}: more instructions than the room after its call")
        return out


# x86-64's registers in each width, q, l, w, b; the 64-bit name stands for all.
X86_NAMES = {f"r{n}x": (f"r{n}x", f"e{n}x", f"{n}x", f"{n}l") for n in "abcd"}
X86_NAMES.update({f"r{n}": (f"r{n}", f"e{n}", n, f"{n}l") for n in ("si", "di", "bp", "sp")})
X86_NAMES.update({f"r{n}": (f"r{n}", f"r{n}d", f"r{n}w", f"r{n}b") for n in range(8, 16)})
X86_WIDTH = {spelled: (full, width) for full, names in X86_NAMES.items() for width, spelled in enumerate(names)}


class X86State:
    """What the instructions of one call so far leave for the next: which
    register a test last compared with 0 (while unchanged), which registers
    are 0."""
    def __init__(self):
        self.tested, self.zeroed = None, set()


class X86(Processor):
    # X86_64, not X86: herd7 parses cmpxchg only there.
    header = "X86_64"
    # Executions whose reads take their value from a store later in program
    # order, or in their own instruction, are left out before the model sees
    # them: what the cat's rmw axiom forbids, pruned early, without which
    # herd7 does not finish ME3+SpinLock within the test's time limit.
    options = ("-optace", "true")
    # herd7 refuses a 32-bit write to a register that holds a word's address
    # (it cannot clear the address's upper half): such a register is never
    # reused as scratch.
    address_registers_kept = True
    register = re.compile(r"%(\w+)")
    arguments, result = ("rdi", "rsi", "rdx"), "rax"
    # cmpxchg compares with rax, whichever register the call's own rax has
    # become: each one copies it there and back, so rax holds nothing else.
    pool = ("rbx", "rcx", "rdx", "rsi", "rdi", "rbp") + tuple(f"r{n}" for n in range(8, 16))
    frame_registers = ("%rsp",)
    stack_access, saved = re.compile(r"\(%rsp\)"), re.compile(r"%(rbx|rbp|r1[2-5]|rsp)")
    comment = re.compile(r"\s*#.*$")

    def spell(self, physical, original):
        return X86_NAMES[physical][X86_WIDTH[original][1]]

    def rename(self, operands, call):
        def one(m):
            if m.group(1) not in X86_WIDTH:
                raise TranslationError(f"no rule for the register %{m.group(1)}")
            return "%" + self.spell(call.physical(X86_WIDTH[m.group(1)][0]), m.group(1))
        return self.register.sub(one, operands)

    def names(self, operands):
        return [X86_WIDTH[m.group(1)][0] for m in self.register.finditer(operands) if m.group(1) in X86_WIDTH]

    clobbered = ("rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11")
    flag_setters = frozenset({"cmp", "cmpl", "test", "testl", "add", "addl", "xor", "xorl", "lock"})
    flag_readers = frozenset({"jne", "je", "sete"})

    def joined(self, call):
        super().joined(call)
        call.x86 = X86State()

    load = staticmethod(lambda value, address: [f"movl ({X86.full(address)}),{X86.word(value)}"])
    store = staticmethod(lambda value, address: [f"movl {X86.word(value)},({X86.full(address)})"])
    swap = staticmethod(lambda value, address: [f"xchgl {X86.word(value)},({X86.full(address)})"])
    add = staticmethod(lambda to, source, k: [f"movl {X86.word(source)},{X86.word(to)}",
                                              f"addl ${k},{X86.word(to)}"])
    mark = staticmethod(lambda r: [f"movl $1,{X86.word(r)}"])
    # The whole register: herd7 writes 32 bits into none that held an address.
    move = staticmethod(lambda r, value: [f"movq ${value},{X86.full(r)}"])
    # x86 keeps stores in order: a store-store barrier is no instruction.
    fences = {"full": ["mfence"], "store-store": []}

    @staticmethod
    def word(physical):
        return "%" + X86_NAMES[physical][1]

    @staticmethod
    def full(physical):
        return "%" + physical

    @staticmethod
    def state(call):
        if not hasattr(call, "x86"):
            call.x86 = X86State()
        return call.x86

    @staticmethod
    def physical(operand):
        """The 64-bit name of a register operand."""
        return X86_WIDTH[operand.lstrip("%")][0]

    @staticmethod
    def operands(text):
        ops = split_operands(text)
        for o in ops:
            # Each word of a program is a location of its own: an offset
            # would reach past it.
            if "(" in o and not re.fullmatch(r"0?\(%\w+\)", o):
                raise TranslationError(f"a memory operand other than (reg): {o}")
        return ops

    @staticmethod
    def wrote(call, *operands):
        state = X86.state(call)
        for o in operands:
            if "(" not in o and o.startswith("%"):
                full = X86.physical(o)
                call.derived.pop(full, None)
                state.zeroed.discard(full)
                if state.tested == full:
                    state.tested = None

    @staticmethod
    def set_flags(call, tested=None):
        X86.state(call).tested = tested

    @staticmethod
    def sized(base, mnemonic, ops):
        """herd7's mnemonic with its size: objdump leaves it out where a
        register names it."""
        if mnemonic != base:
            return mnemonic
        widths = {X86_WIDTH[o[1:]][1] for o in ops if o.startswith("%")}
        if len(widths) != 1:
            raise TranslationError(f"{base} {','.join(ops)}: no single operand size")
        width = widths.pop()
        if width > 1:
            # The library works on 32-bit words: a byte operand is no form
            # of its code (zero bytes read as add %al,(%rax)).
            raise TranslationError(f"{base} {','.join(ops)}: a 16-bit or byte operand")
        return base + "ql"[width]

    @staticmethod
    def plain(base, mnemonic, writes=True, sets_flags=False):
        """An instruction that herd7 has as it is."""
        def emit(operands, call):
            ops = X86.operands(operands)
            if writes:
                X86.wrote(call, ops[-1])
            if sets_flags:
                X86.set_flags(call)
            return [f"{X86.sized(base, mnemonic, ops)} {','.join(ops)}"]
        return emit

    @staticmethod
    def xchg(mnemonic):
        def emit(operands, call):
            ops = X86.operands(operands)
            if ops[0] == ops[1]:
                return []   # xchg %ax,%ax: a two-byte nop
            X86.wrote(call, *ops)
            return [f"{X86.sized('xchg', mnemonic, ops)} {','.join(ops)}"]
        return emit

    @staticmethod
    def cmpxchg(operands, call, prefix=""):
        inner, _, rest = operands.partition(" ")
        if inner not in ("cmpxchg", "cmpxchgl"):
            raise TranslationError(f"{prefix}{operands}: no rule for this {'locked ' if prefix else ''}instruction")
        new, word = X86.operands(rest)
        if "(" in new or "(" not in word:
            raise TranslationError(f"{prefix}{operands}: a cmpxchg of registers")
        comparand = X86.word(call.physical("rax"))
        X86.wrote(call, comparand)
        X86.set_flags(call)
        # herd7 writes the word before the new value.
        return [f"movl {comparand},%eax", f"{prefix}{X86.sized('cmpxchg', inner, [new])} {word},{new}",
                f"movl %eax,{comparand}"]

    @staticmethod
    def locked(operands, call):
        return X86.cmpxchg(operands, call, "lock ")

    @staticmethod
    def unlocked(mnemonic):
        # A cmpxchg whose lock prefix was taken out, which herd7 has as a
        # read and a write of its own.
        def emit(operands, call):
            return X86.cmpxchg(f"{mnemonic} {operands}", call)
        return emit

    @staticmethod
    def test(operands, call):
        ops = X86.operands(operands)
        if ops[0] != ops[1] or "(" in ops[0]:
            raise TranslationError(f"test {operands}: only a register against itself")
        X86.set_flags(call, tested=X86.physical(ops[0]))
        return [f"{X86.sized('cmp', 'cmp', ops)} $0,{ops[0]}"]

    @staticmethod
    def xor(mnemonic):
        def emit(operands, call):
            ops = X86.operands(operands)
            lines = X86.plain("xor", mnemonic, sets_flags=True)(operands, call)
            if ops[0] == ops[1]:
                X86.state(call).zeroed.add(X86.physical(ops[0]))
            return lines
        return emit

    @staticmethod
    def lea(operands, call):
        # herd7 has no lea: it becomes a mov and an add, and the add sets
        # the flags that lea leaves alone.
        address, to = split_operands(operands)
        if call.flags_live:
            raise TranslationError(f"lea {operands}: the flags are read after it, which herd7's add would change")
        m = re.fullmatch(r"(-?\d+)?\((%\w+)(?:,(%\w+),1)?\)", address)
        if not m or (m.group(1) and m.group(3)):
            raise TranslationError(f"lea {operands}: only base+offset or base+index")
        width = X86_WIDTH[to[1:]][1]
        base, index = ["%" + X86_NAMES[X86.physical(r)][width] if r else None for r in m.group(2, 3)]
        size = "qlwb"[width]
        X86.wrote(call, to)
        if index is None:
            first, added = base, f"${m.group(1) or 0}"
        else:
            first, added = (index, base) if index == to else (base, index)
        return ([f"mov{size} {first},{to}"] if first != to else []) + [f"add{size} {added},{to}"]

    @staticmethod
    def sete(operands, call):
        # herd7 has no sete: the register becomes a condition on the one
        # that test compared with 0. Only its low byte is set: the rest must
        # have been zeroed before, or be by a movzbl after.
        tested, (to,) = X86.state(call).tested, X86.operands(operands)
        if tested is None:
            raise TranslationError(f"sete {operands}: not after a test of a register still unchanged")
        whole = X86.physical(to) in X86.state(call).zeroed
        X86.wrote(call, to)
        call.derived[X86.physical(to)] = ("zero" if whole else "byte", tested)
        return []

    @staticmethod
    def movzbl(operands, call):
        source, to = X86.operands(operands)
        kind, tested = call.derived.get(X86.physical(source), (None, None))
        if kind not in ("zero", "byte"):
            raise TranslationError(f"movzbl {operands}: of a byte that is no test's result")
        X86.wrote(call, to)
        call.derived[X86.physical(to)] = ("zero", tested)
        return []

    table = {"lock": locked.__func__, "test": test.__func__, "lea": lea.__func__,
             "sete": sete.__func__, "movzbl": movzbl.__func__, "mfence": "mfence",
             "jmp": Branch("jmp", unconditional=True), "jne": Branch("jne"), "je": Branch("je"),
             "ret": RETURN, "retq": RETURN, "call": CALL}
    for mnemonic in ("mov", "movl", "movq"):
        table[mnemonic] = plain.__func__("mov", mnemonic)
    for mnemonic in ("cmp", "cmpl"):
        table[mnemonic] = plain.__func__("cmp", mnemonic, writes=False, sets_flags=True)
    for mnemonic in ("add", "addl"):
        table[mnemonic] = plain.__func__("add", mnemonic, sets_flags=True)
    # herd7 has no sub: it may only move the stack pointer. An or of 0 into
    # the stack top is a locked fence that lost its lock.
    table.update({"sub": FRAME, "subq": FRAME, "or": FRAME, "orq": FRAME})
    for mnemonic in ("cmpxchg", "cmpxchgl"):
        table[mnemonic] = unlocked.__func__(mnemonic)
    for mnemonic in ("xchg", "xchgl"):
        table[mnemonic] = xchg.__func__(mnemonic)
    for mnemonic in ("xor", "xorl"):
        table[mnemonic] = xor.__func__(mnemonic)
    # Padding, and the saving of registers that the frame does.
    for mnemonic in ("endbr64", "nop", "nopl", "nopw", "cs", "ds", "data16", "push", "pop"):
        table[mnemonic] = DROP


# The rules of each rule key; every row of the table of processors that
# herd7 models gets its processor, under the row's cat, by the row's key.
RULES = {"aarch64": AArch64, "riscv64": RISCV, "ppc64le": PPC, "ppc64": PPC64, "armhf": ARM,
         "mips64el": MIPS, "mipsel": MIPS, "armel": ARMel, "x86_64": X86}


def _processor(row):
    cat, key = row["herd7"]["cat"], row["herd7"]["model"]
    # A cat of the suite's own is beside this file; herd7 finds its own.
    own = os.path.join(os.path.dirname(os.path.abspath(__file__)), cat)
    return type(RULES[row["rules"]].__name__, (RULES[row["rules"]],),
                {"cat": own if os.path.exists(own) else cat, "key": key})


PROCESSORS = {key: _processor(row) for key, row in processors.ROWS.items() if row.get("herd7")}


# --- Translation --------------------------------------------------------------

class Thread:
    def __init__(self, processor, number):
        self.processor, self.number = processor, number
        self.never_used = list(processor.pool)
        self.free = []
        self.init = {}          # physical register -> word or integer
        self.lines = []
        self.registers = {}     # litmus register -> ("reg", physical) or ("zero", physical)
        self.mark = None
        self.calls = 0

    def initialised(self, value):
        """A register never written before, holding value at the start."""
        if not self.never_used:
            raise TranslationError(f"P{self.number}: out of registers")
        r = self.never_used.pop(0)
        self.init[r] = value
        return r

    def scratch(self):
        for r in self.free:
            if not (self.processor.address_registers_kept and isinstance(self.init.get(r), str)):
                self.free.remove(r)
                return r
        if not self.never_used:
            raise TranslationError(f"P{self.number}: out of registers")
        return self.never_used.pop(0)


class Call:
    """One call's registers: the function's own, renamed to the thread's."""
    def __init__(self, thread, function, args):
        self.thread, self.function = thread, function
        self.names, self.derived = {}, {}
        self.number, thread.calls = thread.calls, thread.calls + 1
        # The targets of the forward branches seen so far in the first pass.
        self.ahead = set()
        self.frame = thread.processor.frame and thread.processor.frame()
        for name, value in zip(thread.processor.arguments, args):
            self.names[name] = thread.initialised(value)

    def physical(self, name):
        if name not in self.names:
            self.names[name] = self.thread.scratch()
        return self.names[name]


def target_of(insn, processor):
    return int(processor.comment.sub("", insn.operands).split("<")[0].split(",")[-1].strip(), 16)


def retargeted(insn, processor, target):
    """The branch with another target."""
    parts = split_operands(processor.comment.sub("", insn.operands).split("<")[0])
    return Insn(insn.address, insn.mnemonic, ",".join(parts[:-1] + [f"{target:x}"]))


def in_issue_order(function, insns, processor):
    """On MIPS the instruction after a branch, a call or a return (its delay
    slot) runs before the branch takes effect: it moves ahead of the branch.
    Where it writes a register that a conditional branch reads, the branch
    goes instead to a copy of the slot that jumps on to the target, placed
    past the function's last instruction, and the slot stays after the
    branch for the path that falls through."""
    insns = list(insns)
    if not processor.delay_slots:
        return insns

    def where(insn):
        return f"{function}+{insn.address - insns[0].address:#x}: {insn.text}"

    def slotted(insn):
        action = processor.table.get(insn.mnemonic)
        return isinstance(action, Branch) or action == CALL or processor.is_return(insn)

    targets = {target_of(i, processor) for i in insns if isinstance(processor.table.get(i.mnemonic), Branch)}
    out, copies, n = [], [], 0
    while n < len(insns):
        branch = insns[n]
        if not slotted(branch) or n + 1 == len(insns):
            out.append(branch)
            n += 1
            continue
        slot = insns[n + 1]
        if slotted(slot):
            raise TranslationError(f"{where(slot)}: a branch in a delay slot")
        if slot.address in targets:
            raise TranslationError(f"{where(slot)}: a branch into a delay slot")
        action = processor.table.get(branch.mnemonic)
        read = split_operands(processor.comment.sub("", branch.operands).split("<")[0])
        read = read[:-1] if isinstance(action, Branch) else read + (["ra"] if processor.is_return(branch) else [])
        written = split_operands(slot.operands)[:1]
        if written and written[0] in read:
            if not isinstance(action, Branch) or action.unconditional:
                raise TranslationError(f"{where(slot)}: a delay slot that writes what its branch reads")
            copy = insns[-1].address + 4 * (len(copies) + 1)
            copies += [Insn(copy, slot.mnemonic, slot.operands),
                       Insn(copy + 4, processor.jump, f"{target_of(branch, processor):x}")]
            out += [retargeted(branch, processor, copy), slot]
        else:
            out += [slot, branch]
        n += 2
    return out + copies


def landing(code, target):
    """The first instruction at or after an address, in the layout."""
    return next((n for n, insn in enumerate(code) if insn.address >= target), None)


def control_flow(function, insns, processor):
    """The instructions that execution can reach from the entry, in the
    object's layout (in issue order), and each one's successors, as indices
    into that list. A branch lands on the first instruction at or after its
    target."""
    layout = in_issue_order(function, insns, processor)

    def where(insn):
        return f"{function}+{insn.address - layout[0].address:#x}: {insn.text}"

    def successors(n):
        insn = layout[n]
        action = processor.table.get(insn.mnemonic)
        if processor.is_return(insn):
            return []
        following = [n + 1]
        if isinstance(action, Branch):
            target = target_of(insn, processor)
            to = landing(layout, target)
            if to is None or target < min(i.address for i in layout):
                raise TranslationError(f"{where(insn)}: a branch out of the function")
            following = [to] if action.unconditional else [n + 1, to]
        if len(layout) in following:
            raise TranslationError(f"{where(insn)}: runs past the end of the function")
        return following

    after = reachable(successors, len(layout))
    order = sorted(after)
    index = {old: new for new, old in enumerate(order)}
    return [layout[n] for n in order], [[index[m] for m in after[n]] for n in order]


def reachable(successors, count):
    """The instructions, of count, that the first one reaches, by index,
    each with its successors."""
    after, todo = {0: successors(0)}, [0]
    while todo:
        for m in after[todo.pop()]:
            if m not in after:
                after[m] = successors(m)
                todo.append(m)
    return after


def must(code, successors, transfer):
    """What holds on every path into each instruction, from nothing at the
    entry: transfer(insn, facts) gives the facts after it."""
    into = [None] * len(code)
    into[0], todo = frozenset(), [0]
    while todo:
        n = todo.pop()
        out = transfer(code[n], into[n])
        for m in successors[n]:
            joined = out if into[m] is None else into[m] & out
            if joined != into[m]:
                into[m] = joined
                todo.append(m)
    return into


def flags_live(code, successors, processor):
    """Whether some path from just after each instruction reads the flags
    before an instruction sets them."""
    live = [False] * len(code)
    changed = True
    while changed:
        changed = False
        for n in reversed(range(len(code))):
            mnemonic = code[n].mnemonic
            value = mnemonic in processor.flag_readers or (
                mnemonic not in processor.flag_setters and any(live[m] for m in successors[n]))
            changed, live[n] = changed or value != live[n], value
    return [any(live[m] for m in successors[n]) for n in range(len(code))]


def translate_call(thread, function, insns, args, backward=0):
    """The call's code, written backward + 1 times: a branch back in one
    copy goes forward to its target in the next, and in the last copy it
    stays a branch back, which herd7, run with -unroll 0, does not take. So
    each run takes at most `backward` branches back in the call, and a run
    that would take more is not one of herd7's."""
    processor = thread.processor
    call = Call(thread, function, args)
    code, successors = control_flow(function, insns, processor)
    callees = processor.callees(function, code, successors)
    live = flags_live(code, successors, processor)
    stripped = [processor.comment.sub("", insn.operands).split("<")[0].strip() for insn in code]
    # The registers that the code after a call could read: those of the
    # instructions kept.
    used = {name for insn, operands in zip(code, stripped)
            if processor.table.get(insn.mnemonic) not in (DROP, RETURN, FRAME, CALL) and not processor.is_frame(operands)
            for name in processor.names(operands)}
    poisoned = [name for name in processor.clobbered if name in used]
    # Each line by the place of its instruction: copy times size plus index;
    # each label by the place it stands before. Past every copy, the call's
    # end, where a return jumps.
    size = len(code)
    copies = backward + 1
    end = copies * size

    def label(place):
        copy, n = divmod(place, size)
        address = code[n].address if place < end else code[-1].address + 1
        return f"L{thread.number}_{len(thread.lines)}_{address:x}" + (f"_{copy}" if 0 < place < end and copy else "")

    def destination(copy, n):
        target = successors[n][-1]
        return (copy + 1 if target <= n and copy + 1 < copies else copy) * size + target

    branches = [n for n, insn in enumerate(code) if isinstance(processor.table.get(insn.mnemonic), Branch)]
    targets = {destination(copy, n) for copy in range(copies) for n in branches}

    def following(place):
        """The places that a place runs to next: the end after a return,
        none for a branch back in the last copy."""
        copy, n = divmod(place, size)
        if processor.is_return(code[n]):
            return [end]
        if not isinstance(processor.table.get(code[n].mnemonic), Branch):
            return [place + 1]
        nexts = [copy * size + m for m in successors[n][:-1]]
        if successors[n][-1] > n or copy + 1 < copies:
            nexts.append(destination(copy, n))
        return nexts

    # Only the places on a run that returns within the bound are written:
    # a run that leaves them would be discarded, and herd7 spends most of
    # its time on such runs where several threads wait at once. A branch
    # or a fall-through out of them goes to the thread's exit, past the
    # mark that a finished run sets.
    reached, todo = {0}, [0]
    while todo:
        for q in following(todo.pop()):
            if q not in reached and q < end:
                reached.add(q)
                todo.append(q)
    returns = {end}
    changed = True
    while changed:
        changed = False
        for place in sorted(reached - returns, reverse=True):
            if any(q in returns for q in following(place)):
                returns.add(place)
                changed = True
    written = reached & returns
    exit_label = f"Lexit{thread.number}"
    labels = {place: label(place) for place in targets & written}
    result = call.physical(processor.canonical(processor.result))
    returned = []       # what each return leaves as the result
    zero_tests = processor.zero_tests
    arriving = {}       # the frame's state at each branch, by its target's place
    for copy in range(copies):
        # Each copy past the first is entered by the branches back of the
        # one before, from what holds at all of them: a store that one of
        # them skips is not sure.
        processor.restart(call)
        if copy:
            call.ahead = {code[n].address for n in entered}
        entered = set()
        for n, insn in enumerate(code):
            place = copy * size + n
            falls = place % size and place - 1 in written and place in following(place - 1)
            if place not in written:
                if falls:
                    thread.pending.append((place, f"{processor.jump} {exit_label}"))
                continue
            if call.frame and (place in arriving or not falls):
                # What the frame holds here is what holds on every way in.
                call.frame.enter(arriving.pop(place, []) + ([call.frame.state()] if falls else []))
            where = f"{function}+{insn.address - insns[0].address:#x}: {insn.text}"
            operands = stripped[n]
            call.flags_live = live[n]
            if place in targets:
                # Another path joins here: what the instructions before left
                # for the next holds only on the path that falls through.
                processor.joined(call)
            if insn.mnemonic in zero_tests:
                to, source = [processor.rename(o, call) for o in split_operands(operands)][:2]
                kind = zero_tests[insn.mnemonic]
                if kind == "shift":
                    if call.derived.get(source, (None,))[0] != "clz" or split_operands(operands)[2].lstrip("#") != "5":
                        raise TranslationError(f"{where}: a shift that is not a test for zero")
                    call.derived[to] = ("zero", call.derived[source][1])
                else:
                    call.derived[to] = (kind, source)
                continue
            action = processor.table.get(insn.mnemonic)
            if action is None:
                raise TranslationError(f"{where}: no rule for this instruction")
            if action == CALL:
                if callees.get(n) != "sched_yield":
                    raise TranslationError(f"{where}: a call of {callees.get(n) or 'an address not known'}, "
                                           "which the translation does not model")
                if live[n]:
                    raise TranslationError(f"{where}: the flags are read after the call, which may change them")
                # It touches no word of the program; what the ABI lets it
                # change, the code after it must not rely on.
                thread.pending.extend((place, line) for name in poisoned
                                      for line in processor.move(call.physical(name), POISON))
                call.derived.clear()
                continue
            if processor.is_frame(operands) and insn.mnemonic.startswith(processor.never_frame):
                raise TranslationError(f"{where}: an access or barrier that touches a frame register")
            lines = processor.stack(insn, operands, call, where)
            if lines is not None:
                thread.pending.extend((place, line) for line in lines)
                continue
            if processor.is_return(insn):
                returned.append(call.derived.get(result))
                if place + 1 < end:
                    # No store after it is sure to have run.
                    call.ahead.add(code[-1].address + 1)
                    labels.setdefault(end, label(end))
                    thread.pending.append((place, f"{processor.jump} {labels[end]}"))
                continue
            if processor.is_frame(operands) and processor.keeps_data(operands):
                raise TranslationError(f"{where}: keeps data on the stack, which frame code would lose")
            if action == DROP or processor.is_frame(operands):
                continue
            if action == FRAME:
                raise TranslationError(f"{where}: frame code that touches no frame register")
            if isinstance(action, Branch):
                parts = split_operands(operands)
                if code[successors[n][-1]].address > insn.address:
                    call.ahead.add(code[successors[n][-1]].address)
                registers = [processor.rename(p, call) for p in parts[:-1]]
                if action.against_zero:
                    registers.append(processor.zero_register)
                to = destination(copy, n) if successors[n][-1] > n or copy + 1 < copies else None
                if to is not None and to in written:
                    if to // size != copy:
                        entered.add(to % size)
                    if call.frame:
                        arriving.setdefault(to, []).append(call.frame.state())
                thread.pending.append((place, f"{action.name} {','.join(registers + [labels.get(to, exit_label)])}"))
                continue
            renamed = decimal(processor.rename(operands, call))
            for dest in split_operands(renamed)[:1]:
                call.derived.pop(dest, None)
            lines = [f"{action} {renamed}".strip()] if isinstance(action, str) else action(renamed, call)
            thread.pending.extend((place, line) for line in lines)
    # Labels go on the first line of their instruction or of one after it.
    placed = []
    for place, line in thread.pending:
        for target in sorted(t for t in list(labels) if t <= place):
            placed.append(f"{labels.pop(target)}:")
        placed.append(line)
    # A branch to the return, or to frame code before it, ends the call.
    placed += [f"{labels.pop(target)}:" for target in sorted(labels)]
    thread.lines.extend(placed)
    thread.pending = []
    if any(r != returned[0] for r in returned):
        raise TranslationError(f"{function}: its returns leave the result in different forms")
    kept = set()
    if returned and returned[0] is not None:
        kind, source = returned[0]
        if kind != "zero":
            raise TranslationError(f"{function}: the result is not yet a test for zero "
                                   "(a count of leading zeros, or the byte of a sete alone)")
        outcome = ("zero", source)
        kept.add(source)
    else:
        outcome = ("reg", result)
        kept.add(outcome[1])
    thread.free.extend(r for r in call.names.values() if r not in kept and r not in thread.free)
    return outcome


def translate(program, processor, functions, backward=0):
    """The program's threads, each call taking at most `backward` branches
    back."""
    threads = []
    for number, statements in enumerate(program.threads):
        thread = Thread(processor, number)
        thread.pending = []
        for s in statements:
            if isinstance(s, litmus.Call):
                if s.function not in functions:
                    raise TranslationError(f"{program.name}: the library has no {s.function}")
                outcome = translate_call(thread, s.function, functions[s.function], s.args, backward)
                if s.result:
                    thread.registers[s.result] = outcome
            elif isinstance(s, litmus.Load):
                value, address = thread.scratch(), thread.initialised(s.word)
                thread.lines += processor.load(value, address)
                thread.registers[s.register] = ("reg", value)
                # Registers that held a constant, free for a call's scratch;
                # one that a load's value reached would lend the call its
                # dependency.
                thread.free.append(address)
            elif isinstance(s, litmus.Store):
                address = thread.initialised(s.word)
                if s.register is None:
                    value = thread.initialised(s.constant)
                    thread.free.append(value)
                else:
                    kind, source = thread.registers[s.register]
                    if kind != "reg":
                        raise TranslationError(f"{program.name}: stores a test for zero")
                    value = thread.scratch()
                    thread.lines += processor.add(value, source, s.addend)
                thread.lines += processor.store(value, address)
                thread.free.append(address)
            elif isinstance(s, litmus.Fence):
                thread.lines += processor.fences[s.kind]
            elif isinstance(s, litmus.Swap) and hasattr(processor, "swap"):
                value = thread.initialised(s.value)
                thread.lines += processor.swap(value, thread.initialised(s.word))
                if s.result:
                    thread.registers[s.result] = ("reg", value)
            else:
                raise TranslationError(f"{program.name}: herd7 runs no {type(s).__name__.lower()}")
        # Never a register that a call left behind: it starts at 0, and is
        # 1 in a run that returned from every call.
        thread.mark = thread.initialised(0)
        thread.lines += processor.mark(thread.mark)
        if any(line.endswith(f" Lexit{number}") or line.endswith(f",Lexit{number}") for line in thread.lines):
            thread.lines.append(f"Lexit{number}:")
        threads.append(thread)
    return threads


def render_condition(program, threads, processor):
    def register(thread, name):
        kind, physical = threads[thread].registers[name]
        return kind, f"{thread}:{processor.herd_register(physical)}"

    def atom(a):
        if a.thread is None:
            text = f"{a.name}={a.value}"
        else:
            kind, reg = register(a.thread, a.name)
            if kind == "reg":
                text = f"{reg}={a.value}"
            elif a.value in (0, 1):
                text = f"{reg}=0" if a.value == 1 else f"~({reg}=0)"
            else:
                text = f"({reg}=0 /\\ ~({reg}=0))"
        return text if a.equal else f"~({text})"

    marks = " /\\ ".join(f"{t.number}:{processor.herd_register(t.mark)}=1" for t in threads)
    return f"({litmus.render(program.exists, atom)}) /\\ {marks}"


def herd_text(program, threads, processor):
    init = []
    for t in threads:
        init += [f"{t.number}:{processor.herd_register(r)}={v};" for r, v in t.init.items()]
    init += [f"{w}={v};" for w, v in program.init.items()]
    columns = [[f"P{t.number}"] + t.lines for t in threads]
    height = max(len(c) for c in columns)
    rows = [" | ".join(c[i] if i < len(c) else "" for c in columns) + " ;" for i in range(height)]
    return "\n".join([f"{processor.header} {program.name}", "{", " ".join(init), "}"] + rows
                     + [f"exists {render_condition(program, threads, processor)}", ""])
