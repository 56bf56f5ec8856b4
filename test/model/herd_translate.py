# SPDX-License-Identifier: MIT
"""Translates the library's functions, as objdump shows them, into herd7's
syntax for each weakly ordered processor: one table of instruction rules
per processor. herd.py runs what it writes.

Each call of the library becomes the first pass through the function's
instructions:

- the body is the code from the entry to the first return, and each
  return tail past it that a forward branch reaches (Clang returns from a
  failing compare by a second return); a return before the last
  instruction jumps to the call's end. Frame code (stack, link register,
  TOC) is left out, but on ARM a stack slot that keeps data is a word of
  the call's own;
- a branch out of the body or backwards (the retry of an exclusive pair, a
  compare-and-swap that lost, the waiting path of enter) goes to an exit
  after the thread's last instruction, past a mark that the normal path
  sets: the condition asks for every mark, so only first passes count;
- a result that herd7 cannot compute (clz, cntlzw, seqz, sete, which turn
  the word read into "was it 0") becomes a condition on the word read;
- every call gets registers of its own, so that a thread may call several.

An instruction that the processor's table does not know stops the
translation with its function, offset and text.
"""
import os
import re

from disassembly import Insn, TranslationError, disassemble, split_operands
import litmus


# Table actions besides a herd7 mnemonic (a string: the instruction kept,
# under that name) or a function of (operands, call) returning lines.
# FRAME: kept out as frame code, and only if it touches a frame register.
DROP, RETURN, FRAME = "drop", "return", "frame"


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
    options = ()                # herd7's own, besides the model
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

    def stack(self, insn, operands, call, where):
        """The lines of an instruction that uses the call's stack frame for
        data, or None for one that does not."""
        return None


class AArch64(Processor):
    header, cat, key = "AArch64", "aarch64.cat", "aarch64"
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

    load = staticmethod(lambda value, address: [f"ldr w{value},[x{address}]"])
    store = staticmethod(lambda value, address: [f"str w{value},[x{address}]"])
    add = staticmethod(lambda to, source, k: [f"add w{to},w{source},#{k}"])
    mark = staticmethod(lambda r: [f"mov w{r},#1"])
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
        "cbnz": Branch("cbnz"), "cbz": Branch("cbz"), "stp": FRAME, "ldp": FRAME,
    }


class RISCV(Processor):
    header, cat, key = "RISCV", "riscv.cat", "riscv"
    register = re.compile(r"\b(zero|ra|sp|gp|tp|t[0-6]|s(?:1[01]|[0-9])|a[0-7])\b")
    arguments, result = ("a0", "a1", "a2"), "a0"
    pool = tuple(f"x{n}" for n in range(5, 32))
    frame_registers = ("sp", "ra")
    stack_access, saved = re.compile(r"\((sp|s0|fp)\)"), re.compile(r"ra|sp|fp|s\d+")
    never_frame = ("fence", "lr.", "sc.", "amo")
    zero_tests = {"seqz": "zero"}
    zero_register = "x0"

    load = staticmethod(lambda value, address: [f"lw {value},0({address})"])
    store = staticmethod(lambda value, address: [f"sw {value},0({address})"])
    add = staticmethod(lambda to, source, k: [f"addiw {to},{source},{k}"])
    mark = staticmethod(lambda r: [f"li {r},1"])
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
        "lw": "lw", "sw": "sw", "li": "li", "mv": "mv", "sext.w": "sext.w", "ret": RETURN, "nop": DROP,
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
    header, cat, key = "PPC", "ppc.cat", "ppc"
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

    load = staticmethod(lambda value, address: [f"lwz {value},0({address})"])
    store = staticmethod(lambda value, address: [f"stw {value},0({address})"])
    add = staticmethod(lambda to, source, k: [f"addi {to},{source},{k}"])
    mark = staticmethod(lambda r: [f"li {r},1"])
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
        "mflr": DROP, "mtlr": DROP, "std": FRAME, "stdu": FRAME, "ld": FRAME, "addis": FRAME,
    }
    table.update({"lwarx": indexed.__func__("lwarx"), "stwcx.": indexed.__func__("stwcx.")})


class ARMFrame:
    """A call's stack slots by offset: their registers, each initialised to
    the slot's own word; the offsets that the call surely stored; the
    registers that hold a slot's address, with its offset; and whether sp
    moved since a slot was used."""
    def __init__(self):
        self.slots, self.stored, self.aliases, self.moved = {}, set(), {}, False

    def slot(self, call, offset):
        if offset not in self.slots:
            self.slots[offset] = call.thread.initialised(f"slot{call.thread.number}_{call.number}_{offset}")
        return self.slots[offset]


class ARM(Processor):
    header, cat, key = "ARM", "arm.cat", "arm"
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

    load = staticmethod(lambda value, address: [f"ldr {value},[{address}]"])
    store = staticmethod(lambda value, address: [f"str {value},[{address}]"])
    add = staticmethod(lambda to, source, k: [f"add {to},{source},#{k}"])
    mark = staticmethod(lambda r: [f"mov {r},#1"])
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
            if frame.slots:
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
        "cmp": "cmp", "cmp.w": "cmp", "dmb": "dmb", "nop": DROP, "push": DROP,
        "bx": RETURN, "pop": DROP, "ldr.w": FRAME,
        "b": Branch("b", unconditional=True), "b.n": Branch("b", unconditional=True),
        "bne": Branch("bne"), "bne.n": Branch("bne"), "beq": Branch("beq"), "beq.n": Branch("beq"),
        "cbnz": Branch("cbnz"), "cbz": Branch("cbz"),
    }
    for name in ("ldr", "str", "strne", "ldrex", "strex"):
        table[name] = memory.__func__(name)


class MIPS(Processor):
    header, cat, key = "MIPS", "mips.cat", "mips"
    register = re.compile(r"(?<![\w$])(zero|at|v[01]|a[0-7]|t[0-9]|s[0-8]|gp|sp|ra|fp)\b")
    arguments, result = ("a0", "a1", "a2"), "v0"
    pool = tuple(f"${n}" for n in range(1, 26))
    frame_registers = ("sp", "gp", "ra", "t9")
    stack_access, saved = re.compile(r"\((sp|fp|s8)\)"), re.compile(r"s[0-8]|fp|ra|gp|sp")
    never_frame = ("ll", "sc", "sync")
    delay_slots = True
    zero_register = "$0"

    load = staticmethod(lambda value, address: [f"lw {value},0({address})"])
    store = staticmethod(lambda value, address: [f"sw {value},0({address})"])
    add = staticmethod(lambda to, source, k: [f"addiu {to},{source},{k}"])
    mark = staticmethod(lambda r: [f"li {r},1"])
    # MIPS has one barrier.
    fences = {"full": ["sync"], "store-store": ["sync"]}

    table = {
        "ll": "ll", "sc": "sc", "lw": "lw", "sw": "sw", "li": "li", "move": "move", "sync": "sync",
        "addiu": "addiu", "addu": "addu", "sltiu": "sltiu", "nop": DROP, "jr": RETURN,
        "b": Branch("b", unconditional=True), "beq": Branch("beq"), "bne": Branch("bne"),
        "beqz": Branch("beq", against_zero=True), "bnez": Branch("bne", against_zero=True),
        "sd": FRAME, "ld": FRAME, "daddiu": FRAME, "daddu": FRAME, "lui": FRAME,
    }


class ARMel(ARM):
    """ARMv5TE in ARM state, whose atomics and fences are calls of libgcc's
    __sync_* helpers in the object, which call the kernel's user helpers.
    Each helper call is expanded in place (its first pass, its registers r4
    to r11 its own, r0 to r3 and ip shared with the caller, as the procedure
    call standard has them), and each call of a kernel helper through the
    address that the helper loads from its literal pool becomes that
    helper's documented contract (Documentation/arm/kernel_user_helpers):
    __kuser_cmpxchg at 0xffff0fc0 an exclusive pair with the barriers that
    it includes, a full barrier on each side; __kuser_memory_barrier at
    0xffff0fa0 a full barrier. The proof rests on that contract: the code
    behind those addresses is the kernel's, not the object's."""
    LIBGCC = ("__sync_val_compare_and_swap_4", "__sync_synchronize")
    # r0 the old value, r1 the new one, r2 the word; r0 is 0 once stored;
    # r3 is the one register besides the flags that it may change. A
    # compare that fails, or an exclusive store that fails (the helper would
    # retry), is an exit: only first passes count.
    KERNEL = {
        0xffff0fc0: ("__kuser_cmpxchg", ["dmb ish", "ldrex r3, [r2]", "cmp r3, r0", "bne 0", "strex r3, r1, [r2]",
                                         "cmp r3, #0", "bne 0", "dmb ish", "mov r0, #0"]),
        0xffff0fa0: ("__kuser_memory_barrier", ["dmb ish"]),
    }
    # Addresses in the expanded code: the library's times SPREAD, each helper's
    # instructions just after the call that they replace.
    SPREAD = 256
    table = ARM.table

    def prepare(self, functions, objdump, library):
        helpers = disassemble(objdump, library, list(self.LIBGCC))
        missing = [h for h in self.LIBGCC if h not in helpers]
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
                # A return taken on equal: on not equal the call goes on
                # past its first pass.
                out += [Insn(at, "bne", "0"), Insn(at + 1, "pop", insn.operands.replace("popeq", "pop"))]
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
        """The helper's first pass, at the addresses after `at`, and after it
        each return that a forward branch of the first pass reaches past the
        first return (a compare that fails), which joins the code after the
        call."""
        def own(operands):
            # The helper's r4 to r11 are not the caller's: it saves and restores them.
            return re.sub(r"\br([4-9]|1[01])\b", lambda m: f"r{20 + int(m.group(1))}", operands)

        def to_return(start):
            for end in range(start, len(insns)):
                if self.is_return(insns[end]) or insns[end].mnemonic == "bx":
                    return insns[start:end + 1]
            raise TranslationError(f"{name}: no return")

        position = {insn.address: n for n, insn in enumerate(insns)}
        first = to_return(0)
        join = at + self.SPREAD - 1
        out, tails = [], []     # tails: (the branch's place in out, its target, the literals then)

        def follow(sequence, literal, main):
            index = {insn.address: n for n, insn in enumerate(sequence)}
            for n, insn in enumerate(sequence):
                here = at + 1 + len(out)
                where = f"{name}+{insn.address - insns[0].address:#x}: {insn.text}"
                pool = re.fullmatch(r"(r\d+), \[pc(?:, #(\d+))?\]", insn.operands.split("@")[0].strip())
                if insn.mnemonic == "ldr" and pool:
                    # ARM state reads pc as the instruction's address plus 8.
                    address = insn.address + 8 + int(pool.group(2) or 0)
                    word = [x for x in insns if x.address == address and x.mnemonic == ".word"]
                    if not word:
                        raise TranslationError(f"{where}: no literal at {address:x}")
                    literal[pool.group(1)] = int(word[0].operands, 16)
                    continue
                if self.is_return(insn) and insn.mnemonic == "pop" and insn.text != first[-1].text:
                    raise TranslationError(f"{where}: returns by another pop than the first return's")
                if insn.mnemonic == "push" and first[-1].text == insn.text.replace("push", "pop").replace("lr}", "pc}"):
                    # The helper's own frame, which its returns pop: the caller's sp is where it was.
                    continue
                if not self.is_return(insn) and (insn.mnemonic in ("push", "pop") or re.search(r"\bsp\b", insn.operands)):
                    raise TranslationError(f"{where}: a helper's use of the stack, which its caller's frame would not show")
                written = split_operands(insn.operands)[:1]
                if written and written[0] in literal and insn.mnemonic not in ("blx", "bx", "cmp"):
                    raise TranslationError(f"{where}: writes the register that holds a kernel helper's address")
                if insn.mnemonic in ("blx", "bx") and insn.operands in literal:
                    kernel = self.KERNEL.get(literal[insn.operands])
                    if kernel is None:
                        raise TranslationError(f"{where}: calls {literal[insn.operands]:#x}, which is no helper modelled")
                    out.extend([Insn(here + k, *(line.split(None, 1) + [""])[:2]) for k, line in
                                enumerate(kernel[1])])
                    if insn.mnemonic == "bx":
                        return      # a tail call: the kernel helper returns to the caller
                    continue
                if self.is_return(insn):
                    return
                if insn.mnemonic in ("bl", "blx", "bx"):
                    raise TranslationError(f"{where}: a call that the helpers must not make")
                if isinstance(self.table.get(insn.mnemonic), Branch):
                    target = self.target(insn)
                    if target in index and index[target] > n:
                        raise TranslationError(f"{where}: a forward branch inside the helper's first pass")
                    if main and target > first[-1].address and target in position:
                        tails.append((len(out), target, dict(literal)))
                    # Backwards (a retry), or from a later return: an exit.
                    out.append(Insn(here, insn.mnemonic, "0"))
                    continue
                out.append(Insn(here, insn.mnemonic, own(insn.operands)))

        follow(first, {}, True)
        for place, target, literal in tails:
            out.append(Insn(at + 1 + len(out), "b", f"{join:x}"))
            branch = out[place]
            out[place] = Insn(branch.address, branch.mnemonic, f"{at + 1 + len(out):x}")
            follow(to_return(position[target]), literal, False)
        if len(out) >= self.SPREAD - 1:
            raise TranslationError(f"{name}: more instructions than the room after its call")
        return out


# x86-64's registers in each width, q, l, w, b; the 64-bit name stands for all.
X86_NAMES = {f"r{n}x": (f"r{n}x", f"e{n}x", f"{n}x", f"{n}l") for n in "abcd"}
X86_NAMES.update({f"r{n}": (f"r{n}", f"e{n}", n, f"{n}l") for n in ("si", "di", "bp", "sp")})
X86_NAMES.update({f"r{n}": (f"r{n}", f"r{n}d", f"r{n}w", f"r{n}b") for n in range(8, 16)})
X86_WIDTH = {spelled: (full, width) for full, names in X86_NAMES.items() for width, spelled in enumerate(names)}


class X86State:
    """What the instructions of one call so far leave for the next: whether
    the flags were set, which register a test last compared with 0 (while
    unchanged), which registers are 0."""
    def __init__(self):
        self.flags, self.tested, self.zeroed = False, None, set()


class X86(Processor):
    # X86_64, not X86: herd7 parses cmpxchg only there.
    header, key = "X86_64", "x86-tso"
    cat = os.path.join(os.path.dirname(os.path.abspath(__file__)), "x86tso-atomic.cat")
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

    load = staticmethod(lambda value, address: [f"movl ({X86.full(address)}),{X86.word(value)}"])
    store = staticmethod(lambda value, address: [f"movl {X86.word(value)},({X86.full(address)})"])
    swap = staticmethod(lambda value, address: [f"xchgl {X86.word(value)},({X86.full(address)})"])
    add = staticmethod(lambda to, source, k: [f"movl {X86.word(source)},{X86.word(to)}",
                                              f"addl ${k},{X86.word(to)}"])
    mark = staticmethod(lambda r: [f"movl $1,{X86.word(r)}"])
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
        state = X86.state(call)
        state.flags, state.tested = True, tested

    @staticmethod
    def sized(base, mnemonic, ops):
        """herd7's mnemonic with its size: objdump leaves it out where a
        register names it."""
        if mnemonic != base:
            return mnemonic
        widths = {X86_WIDTH[o[1:]][1] for o in ops if o.startswith("%")}
        if len(widths) != 1:
            raise TranslationError(f"{base} {','.join(ops)}: no single operand size")
        return base + "qlwb"[widths.pop()]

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
    def locked(operands, call):
        inner, _, rest = operands.partition(" ")
        if inner not in ("cmpxchg", "cmpxchgl"):
            raise TranslationError(f"lock {operands}: no rule for this locked instruction")
        new, word = X86.operands(rest)
        if "(" in new or "(" not in word:
            raise TranslationError(f"lock {operands}: a cmpxchg of registers")
        comparand = X86.word(call.physical("rax"))
        X86.wrote(call, comparand)
        X86.set_flags(call)
        # herd7 writes the word before the new value.
        return [f"movl {comparand},%eax", f"lock {X86.sized('cmpxchg', inner, [new])} {word},{new}",
                f"movl %eax,{comparand}"]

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
        if X86.state(call).flags:
            raise TranslationError(f"lea {operands}: after the flags are set, which herd7's add would change")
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
             "ret": RETURN, "retq": RETURN}
    for mnemonic in ("mov", "movl", "movq"):
        table[mnemonic] = plain.__func__("mov", mnemonic)
    for mnemonic in ("cmp", "cmpl"):
        table[mnemonic] = plain.__func__("cmp", mnemonic, writes=False, sets_flags=True)
    for mnemonic in ("add", "addl"):
        table[mnemonic] = plain.__func__("add", mnemonic, sets_flags=True)
    # herd7 has no sub: it may only move the stack pointer.
    table.update({"sub": FRAME, "subq": FRAME})
    for mnemonic in ("xchg", "xchgl"):
        table[mnemonic] = xchg.__func__(mnemonic)
    for mnemonic in ("xor", "xorl"):
        table[mnemonic] = xor.__func__(mnemonic)
    # Padding, and the saving of registers that the frame does.
    for mnemonic in ("endbr64", "nop", "nopl", "nopw", "cs", "ds", "data16", "push", "pop"):
        table[mnemonic] = DROP


PROCESSORS = {"aarch64": AArch64, "riscv64": RISCV, "ppc64le": PPC, "armhf": ARM,
              "mips64el": MIPS, "mipsel": MIPS, "armel": ARMel, "x86_64": X86}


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


def in_issue_order(function, insns, processor):
    """On MIPS the instruction after a branch (its delay slot) runs before
    the branch takes effect: it moves ahead of the branch, which must not
    read what it writes."""
    if not processor.delay_slots:
        return insns
    insns, n = list(insns), 0
    while n < len(insns) - 1:
        action = processor.table.get(insns[n].mnemonic)
        if isinstance(action, Branch) or processor.is_return(insns[n]):
            branch, slot = insns[n], insns[n + 1]
            written = split_operands(slot.operands)[:1]
            if written and written[0] in split_operands(branch.operands)[:-1] + (["ra"] if branch.mnemonic == "jr" else []):
                # A branch back leaves the first pass, whose run is then
                # discarded: only its fall-through, where the slot runs
                # after the branch, counts.
                if isinstance(action, Branch) and target_of(branch, processor) <= branch.address:
                    n += 2
                    continue
                raise TranslationError(f"{function}+{slot.address - insns[0].address:#x}: {slot.text}: "
                                       "a delay slot that writes what its branch reads")
            insns[n], insns[n + 1] = slot, branch
            n += 1
        n += 1
    return insns


def body(function, insns, processor):
    """The first pass: from the entry to the first return, then each return
    tail that a forward branch of it reaches past that return, in address
    order: code that runs to a return with no branch (a compare that failed
    and returns by a second return). Past the first return, code with a
    branch in it (enter's waiting path, which swaps again) stays outside."""
    insns = in_issue_order(function, insns, processor)
    end = next((n for n, insn in enumerate(insns) if processor.is_return(insn)), None)
    if end is None:
        raise TranslationError(f"{function}: no return")
    tails = set()
    for insn in insns[:end]:
        if not isinstance(processor.table.get(insn.mnemonic), Branch):
            continue
        target = target_of(insn, processor)
        start = next((n for n in range(end + 1, len(insns)) if insns[n].address >= target), None)
        if target <= insns[end].address or start is None:
            continue
        for n in range(start, len(insns)):
            if isinstance(processor.table.get(insns[n].mnemonic), Branch):
                break
            if processor.is_return(insns[n]):
                tails.update(range(start, n + 1))
                break
    return insns[:end + 1] + [insns[n] for n in sorted(tails)]


def translate_call(thread, function, insns, args):
    processor = thread.processor
    call = Call(thread, function, args)
    first = body(function, insns, processor)
    # A branch forward lands on the first instruction at or after its
    # target; the pass follows it when that instruction is in the pass.
    addresses = {insn.address for insn in first}
    later = sorted(insn.address for insn in insns)

    def followed(branch, target):
        landing = next((a for a in later if a >= target), None)
        return branch.address < target and landing in addresses

    # Past every instruction: a return before the last jumps there.
    end = max(addresses) + 1
    targets = set()
    for insn in first:
        action = processor.table.get(insn.mnemonic)
        if isinstance(action, Branch):
            target = target_of(insn, processor)
            if followed(insn, target):
                targets.add(target)
    label = lambda address: f"L{thread.number}_{len(thread.lines)}_{address:x}"
    labels = {}
    zero_tests = processor.zero_tests
    for insn in first:
        where = f"{function}+{insn.address - first[0].address:#x}: {insn.text}"
        if insn.address in targets:
            labels[insn.address] = labels.get(insn.address) or label(insn.address)
        operands = processor.comment.sub("", insn.operands).split("<")[0].strip()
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
        if processor.is_frame(operands) and insn.mnemonic.startswith(processor.never_frame):
            raise TranslationError(f"{where}: an access or barrier that touches a frame register")
        lines = processor.stack(insn, operands, call, where)
        if lines is not None:
            thread.pending.extend((insn.address, line) for line in lines)
            continue
        if processor.is_return(insn) and insn is not first[-1]:
            # No store after it is sure to have run.
            call.ahead.add(end)
            labels.setdefault(end, label(end))
            thread.pending.append((insn.address, f"{processor.jump} {labels[end]}"))
            continue
        if processor.is_frame(operands) and processor.keeps_data(operands):
            raise TranslationError(f"{where}: keeps data on the stack, which frame code would lose")
        if action == DROP or processor.is_return(insn) or processor.is_frame(operands):
            continue
        if action == FRAME:
            raise TranslationError(f"{where}: frame code that touches no frame register")
        if isinstance(action, Branch):
            parts = split_operands(operands)
            target = int(parts[-1], 16)
            if followed(insn, target):
                call.ahead.add(target)
                labels.setdefault(target, label(target))
                destination = labels[target]
            elif action.unconditional and target > insn.address:
                raise TranslationError(f"{where}: a jump out of the first pass")
            else:
                destination = f"Lexit{thread.number}"
            registers = [processor.rename(p, call) for p in parts[:-1]]
            if action.against_zero:
                registers.append(processor.zero_register)
            thread.pending.append((insn.address, f"{action.name} {','.join(registers + [destination])}"))
            continue
        renamed = decimal(processor.rename(operands, call))
        for dest in split_operands(renamed)[:1]:
            call.derived.pop(dest, None)
        lines = [f"{action} {renamed}".strip()] if isinstance(action, str) else action(renamed, call)
        thread.pending.extend((insn.address, line) for line in lines)
    # Labels go on the first line at or after their address.
    placed = []
    for address, line in thread.pending:
        for target in sorted(t for t in list(labels) if t <= address):
            placed.append(f"{labels.pop(target)}:")
        placed.append(line)
    # A branch to the return, or to frame code before it, ends the call.
    placed += [f"{labels.pop(target)}:" for target in sorted(labels)]
    thread.lines.extend(placed)
    thread.pending = []
    result = call.physical(processor.canonical(processor.result))
    kept = set()
    if result in call.derived:
        kind, source = call.derived[result]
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


def translate(program, processor, functions):
    threads = []
    for number, statements in enumerate(program.threads):
        thread = Thread(processor, number)
        thread.pending = []
        for s in statements:
            if isinstance(s, litmus.Call):
                if s.function not in functions:
                    raise TranslationError(f"{program.name}: the library has no {s.function}")
                outcome = translate_call(thread, s.function, functions[s.function], s.args)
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
        # Never a register that a call left behind: it starts at 0.
        thread.mark = thread.initialised(0)
        thread.lines += processor.mark(thread.mark)
        thread.lines.append(f"Lexit{thread.number}:")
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
