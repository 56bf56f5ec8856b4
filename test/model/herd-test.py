#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The herd7 translator on small made-up functions: the conversions herd7's
syntax needs, the exits, the zero tests and the refusals."""
import re
import types
import unittest

from disassembly import Insn, TranslationError
import herd
import herd_translate
from herd_translate import ARM, MIPS, PPC, RISCV, X86, AArch64, ARMel, herd_text, translate
import litmus


def code(*lines):
    """'addr: mnemonic operands' lines, as objdump gives them."""
    insns = []
    for line in lines:
        address, _, rest = line.partition(":")
        mnemonic, _, operands = rest.strip().partition(" ")
        insns.append(Insn(int(address, 16), mnemonic, operands.strip()))
    return insns


def run(processor, functions, program):
    program = litmus.parse(program)
    threads = translate(program, processor, functions)
    return threads, herd_text(program, threads, processor)


SWAP_AARCH64 = code("10: mov x2, x0", "14: ldaxr w0, [x2]", "18: stlxr w3, w1, [x2]",
                    "1c: cbnz w3, 14 <f+0x4>", "20: dmb ish", "24: ret")


class Translation(unittest.TestCase):
    def test_conversions(self):
        cases = [  # processor, function, expected line
            (AArch64(), code("0: mov w20, #0x10   // #16", "4: ret"), "mov w"),
            (ARM(), code("0: ldr r2, [r0, #0]", "2: bne.n 6 <f+0x6>", "4: movs r3, #1", "6: bx lr"), "bne L0_"),
            (PPC(), code("0: lwarx r9,0,r3", "4: blr"), "lwarx r"),
            (RISCV(), code("0: amoswap.w.aq a1,a1,(a0)", "4: fence iorw,ow", "8: ret"), "amoswap.w.aq x"),
            # herd7 wants the word before the new value, and the size.
            (X86(), code("0: mov %esi,%eax", "2: lock cmpxchg %edx,(%rdi)", "6: ret"), "lock cmpxchgl (%r"),
            (X86(), code("0: mov $0x10,%eax", "5: ret"), "movl $16,%e"),
        ]
        for processor, insns, expected in cases:
            with self.subTest(processor=processor.header):
                threads, text = run(processor, {"ZOR_F": insns}, "P0: r0 = ZOR_F(x, 3)\nexists: P0:r0=1")
                self.assertIn(expected, text)
                self.assertNotIn("0x", text)
        _, text = run(AArch64(), {"ZOR_F": code("0: mov w20, #0x10", "4: ret")}, "P0: ZOR_F(x)\nexists: x=1")
        self.assertIn("#16", text)
        _, text = run(PPC(), {"ZOR_F": code("0: lwarx r9,0,r3", "4: blr")}, "P0: ZOR_F(x)\nexists: x=1")
        self.assertRegex(text, r"lwarx r\d+,r0,r\d+")
        _, text = run(RISCV(), {"ZOR_F": code("0: fence iorw,ow", "4: ret")}, "P0: ZOR_F(x)\nexists: x=1")
        self.assertIn("fence rw,w", text)

    def test_frame_code_is_left_out(self):
        insns = code("0: stp x29, x30, [sp, #-32]!", "4: mov x29, sp", "8: str wzr, [x0]",
                     "c: ldp x29, x30, [sp], #32", "10: ret")
        threads, text = run(AArch64(), {"ZOR_F": insns}, "P0: ZOR_F(x)\nexists: x=1")
        self.assertNotIn("sp", text)
        self.assertEqual(threads[0].lines[0], "str wzr, [x0]")

    def test_frame_code_that_moves_data_is_refused(self):
        # A save or restore of a register that frames keep is frame code; a
        # spill of any other keeps data on the stack, which leaving it out
        # would lose.
        cases = [  # processor, frame code, data on the stack, the return
            (AArch64(), "stp x29, x30, [sp, #-32]!", "str w1, [sp, #12]", "ret"),
            (AArch64(), "ldp x19, x20, [sp, #16]", "ldr w2, [x29, #28]", "ret"),
            (RISCV(), "sd ra,24(sp)", "sw a5,12(sp)", "ret"),
            (PPC(), "std r30,-16(r1)", "std r9,32(r1)", "blr"),
            (MIPS(), "sw s0,24(sp)", "sw v0,16(sp)", "jr ra"),
            (MIPS(), "lw ra,28(sp)", "lw a1,20(sp)", "jr ra"),
            (X86(), "sub $0x8,%rsp", "mov %eax,0xc(%rsp)", "ret"),
        ]
        for processor, frame, data, ret in cases:
            with self.subTest(processor=processor.header, data=data):
                threads, _ = run(processor, {"ZOR_F": code(f"0: {frame}", f"4: {ret}", "8: nop")},
                                 "P0: ZOR_F(x)\nexists: x=1")
                self.assertEqual(threads[0].lines[:-2], [])
                with self.assertRaisesRegex(TranslationError, r"ZOR_F\+0x0: .*: keeps data on the stack"):
                    run(processor, {"ZOR_F": code(f"0: {data}", f"4: {ret}", "8: nop")}, "P0: ZOR_F(x)\nexists: x=1")

    def test_each_branch_back_goes_to_the_next_copy_of_the_call(self):
        # Allowed one branch back, the call is written twice: each branch
        # back of the first copy goes forward into the second, whose own
        # go to the exit, past the mark that a finished run sets.
        enter = code("0: mov x19, x0", "4: ldaxr w0, [x19]", "8: stlxr w1, w20, [x19]",
                     "c: cbnz w1, 4 <f+0x4>", "10: cbnz w0, 18 <f+0x18>", "14: ret",
                     "18: bl 0 <sched_yield@plt>", "1c: b 4 <f+0x4>")
        program = litmus.parse("P0: ZOR_F(l); r0 = d\nexists: P0:r0=0")
        lines = translate(program, AArch64(), {"ZOR_F": enter}, backward=1)[0].lines
        where = {line[:-1]: n for n, line in enumerate(lines) if line.endswith(":")}
        jumps = [(n, line.rsplit(",", 1)[-1].split()[-1]) for n, line in enumerate(lines)
                 if line.split()[0] in ("cbnz", "b")]
        self.assertEqual(sum(line == "dmb ish" or line.startswith("ldaxr") for line in lines), 2)
        self.assertTrue(all(where[to] > n for n, to in jumps))
        self.assertEqual([re.sub(r"^L0_0_", "", to) for _, to in jumps],
                         ["4_1", "18", "1d", "4_1", "Lexit0", "Lexit0", "1d"])
        mark = AArch64().herd_register(translate(program, AArch64(), {"ZOR_F": enter})[0].mark)
        _, text = run(AArch64(), {"ZOR_F": enter}, "P0: ZOR_F(l); r0 = d\nexists: P0:r0=0")
        self.assertIn(f"0:{mark}=1", text.splitlines()[-1])
        self.assertNotIn("bl ", text)

    def test_each_call_has_registers_of_its_own(self):
        threads, text = run(AArch64(), {"ZOR_F": SWAP_AARCH64},
                            "P0: r0 = ZOR_F(x, 1); r1 = ZOR_F(y, 2)\nexists: P0:r0=0 /\\ P0:r1=0")
        first, second = threads[0].registers["r0"][1], threads[0].registers["r1"][1]
        self.assertNotEqual(first, second)
        self.assertIn("0:X0=x;", text)
        self.assertNotIn("0:X0=y;", text)

    def test_zero_tests_become_conditions_on_the_word_read(self):
        cases = [
            (RISCV(), code("0: amoswap.w.aq a5,a1,(a0)", "4: seqz a0,a5", "8: ret")),
            (PPC(), code("0: lwarx r9,0,r3", "4: cntlzw r3,r9", "8: srwi r3,r3,5", "c: blr")),
            (ARM(), code("0: ldrex r3, [r0]", "4: clz r0, r3", "8: lsrs r0, r0, #5", "a: bx lr")),
            # GCC widens the byte after sete, Clang zeroes the register before.
            (X86(), code("0: mov $0x1,%eax", "5: xchg %eax,(%rdi)", "7: test %eax,%eax", "9: sete %al",
                              "c: movzbl %al,%eax", "f: ret")),
            (X86(), code("0: mov $0x1,%ecx", "5: xchg %ecx,(%rdi)", "7: xor %eax,%eax", "9: test %ecx,%ecx",
                              "b: sete %al", "e: ret")),
        ]
        for processor, insns in cases:
            with self.subTest(processor=processor.header):
                threads, text = run(processor, {"ZOR_F": insns}, "P0: r0 = ZOR_F(l, 1)\nexists: P0:r0=1")
                kind, physical = threads[0].registers["r0"]
                self.assertEqual(kind, "zero")
                self.assertIn(f"(0:{processor.herd_register(physical)}=0)", text)
                self.assertNotRegex(text, r"seqz|cntlzw|srwi|clz|lsrs|sete|movzbl")

    def test_a_delay_slot_runs_before_its_branch(self):
        insns = code("0: ll v0,0(a0)", "4: beqz v0, 10 <f+0x10>", "8: li v1,1", "c: nop", "10: jr ra", "14: move v0,v1",
                     "18: jalr t9", "1c: nop")
        threads, _ = run(MIPS(), {"ZOR_F": insns}, "P0: r0 = ZOR_F(x)\nexists: P0:r0=1")
        lines = [line.split()[0] for line in threads[0].lines if not line.endswith(":")]
        self.assertLess(lines.index("li"), lines.index("beq"))
        self.assertEqual(lines[-2:], ["move", "li"])
        # The jump to the return runs the slot, which stands before it.
        self.assertRegex("\n".join(threads[0].lines), r"beq \$\d+,\$0,(L\w+)\n(.*\n)*\1:\nmove ")
        cases = [  # a branch whose slot writes what it reads
            (code("0: jr ra", "4: move ra,v0"), r"ZOR_F\+0x4: move ra,v0: a delay slot that writes what its branch"),
            (code("0: jalr t9", "4: move t9,v0", "8: jr ra", "c: nop"), r"ZOR_F\+0x4: move t9,v0: a delay slot"),
            (code("0: beqz v0, 8 <f+0x8>", "4: b 0 <f>", "8: jr ra", "c: nop"), r"ZOR_F\+0x4: b 0 <f>: a branch in a"),
            (code("0: beqz v0, 4 <f+0x4>", "4: li v1,1", "8: jr ra", "c: nop"), r"ZOR_F\+0x4: li v1,1: a branch into"),
        ]
        for insns, refusal in cases:
            with self.subTest(refusal), self.assertRaisesRegex(TranslationError, refusal):
                run(MIPS(), {"ZOR_F": insns}, "P0: ZOR_F(x)\nexists: x=1")

    def test_a_scratch_lr_is_renamed_not_left_out(self):
        # Thumb code that pushed lr may take it for a strex's status.
        insns = code("0: push {lr}", "2: ldrex r0, [r2]", "6: strex lr, ip, [r2]", "a: cmp.w lr, #0",
                     "e: bne.n 2 <f+0x2>", "10: ldr.w pc, [sp], #4")
        threads, text = run(ARM(), {"ZOR_F": insns}, "P0: r0 = ZOR_F(x, 1)\nexists: P0:r0=1")
        self.assertRegex(text, r"strex R\d+, R\d+, \[R\d+\]")
        self.assertRegex(text, r"cmp R\d+, #0")
        self.assertNotIn("lr", text)

    def test_an_atomic_on_a_frame_register_is_refused(self):
        insns = code("0: ldaxr w0, [sp]", "4: ret")
        with self.assertRaisesRegex(TranslationError, "an access or barrier that touches a frame register"):
            run(AArch64(), {"ZOR_F": insns}, "P0: ZOR_F(x)\nexists: x=1")

    def test_an_unsigned_compare_becomes_herds_signed_one(self):
        insns = code("0: lwarx r10,0,r3", "4: cmplw r10,r9", "8: bne 10 <f+0x10>", "c: nop", "10: blr")
        _, text = run(PPC(), {"ZOR_F": insns}, "P0: ZOR_F(x)\nexists: x=1")
        self.assertRegex(text, r"cmpw r\d+,r\d+")
        self.assertNotIn("cmplw", text)

    def test_x86_cmpxchg_compares_with_rax_and_each_call_keeps_its_result(self):
        cas = code("0: mov %esi,%eax", "2: lock cmpxchg %edx,(%rdi)", "6: ret")
        threads, text = run(X86(), {"ZOR_F": cas},
                            "P0: r0 = ZOR_F(x, 0, 1); r1 = ZOR_F(y, 0, 2)\nexists: P0:r0=0 /\\ P0:r1=0")
        first, second = threads[0].registers["r0"][1], threads[0].registers["r1"][1]
        self.assertNotEqual(first, second)
        self.assertNotIn("rax", (first, second))
        lines = threads[0].lines
        for n, line in enumerate(lines):
            if line.startswith("lock"):
                self.assertRegex(lines[n - 1], r"^movl %e\w+,%eax$")
                self.assertRegex(lines[n + 1], r"^movl %eax,%e\w+$")
                self.assertEqual(lines[n - 1].split()[1].split(",")[0], lines[n + 1].split(",")[1])

    def test_x86_lea_becomes_mov_and_add(self):
        cases = [  # lea, the lines it must give, in the call's own register names
            ("lea -0x1(%rdi),%eax", [("movl", "rdi", "rax"), ("addl", "$-1", "rax")]),
            ("lea (%rdi,%rsi,1),%eax", [("movl", "rdi", "rax"), ("addl", "rsi", "rax")]),
            ("lea (%rdi,%rsi,1),%esi", [("addl", "rdi", "rsi")]),
            ("lea (%rdi,%rsi,1),%edi", [("addl", "rsi", "rdi")]),
        ]
        for lea, expected in cases:
            with self.subTest(lea=lea):
                processor = X86()
                program = litmus.parse("P0: r0 = ZOR_F(3, 4)\nexists: P0:r0=7")
                threads = translate(program, processor, {"ZOR_F": code("0: " + lea, "4: ret")})
                registers = {value: name for name, value in zip(("rdi", "rsi"), (3, 4))}
                physical = {registers[v]: r for r, v in threads[0].init.items() if v in registers}
                physical["rax"] = threads[0].registers["r0"][1]
                wanted = [f"{m} {processor.word(physical[a]) if a in physical else a},{processor.word(physical[b])}"
                          for m, a, b in expected]
                self.assertEqual(threads[0].lines[:len(wanted)], wanted)

    def test_x86_statements_and_frame(self):
        insns = code("0: endbr64", "4: push %rbx", "5: sub $0x8,%rsp", "9: movl $0x0,(%rdi)",
                     "f: add $0x8,%rsp", "13: pop %rbx", "14: ret")
        threads, text = run(X86(), {"ZOR_F": insns},
                            "P0: r0 = swap(x, 1); fence; y = 1; fence.ss; ZOR_F(x)\nexists: x=1")
        self.assertNotRegex(text, r"rsp|push|pop|endbr64")
        names = [line.split()[0] for line in threads[0].lines]
        self.assertEqual(names, ["xchgl", "mfence", "movl", "movl", "movl"])

    def test_x86_refusals(self):
        cases = [  # function, what the refusal names
            (code("0: mov 0x4(%rdi),%eax", "3: ret"), "a memory operand other than"),
            (code("0: test %esi,%edi", "2: ret"), "only a register against itself"),
            (code("0: lock xadd %eax,(%rdi)", "4: ret"), "no rule for this locked instruction"),
            (code("0: cmp %esi,%edi", "2: lea 0x1(%rdi),%eax", "5: jne 0 <f>", "7: ret"), "herd7's add would change"),
            (code("0: add %al,(%rax)", "2: ret"), "a 16-bit or byte operand"),
            (code("0: mov (%rdi),%eax", "2: sete %al", "5: ret"), "not after a test"),
            (code("0: test %esi,%esi", "2: mov $0x1,%esi", "7: sete %al", "a: ret"), "not after a test"),
            (code("0: movzbl %sil,%eax", "4: ret"), "no test's result"),
            (code("0: xchg %eax,(%rdi)", "2: test %eax,%eax", "4: sete %al", "7: ret"), "not yet a test for zero"),
            (code("0: mov %ah,%al", "2: ret"), "register %ah"),
        ]
        for insns, message in cases:
            with self.subTest(first=insns[0].text), self.assertRaisesRegex(TranslationError, message):
                run(X86(), {"ZOR_F": insns}, "P0: r0 = ZOR_F(x, 1)\nexists: P0:r0=1")

    def test_unknown_instruction_stops_with_function_offset_and_text(self):
        insns = code("100: mov x2, x0", "104: swpal w1, w0, [x2]", "108: ret")
        with self.assertRaisesRegex(TranslationError, r"ZOR_F\+0x4: swpal w1, w0, \[x2\]"):
            run(AArch64(), {"ZOR_F": insns}, "P0: ZOR_F(x, 1)\nexists: x=1")

    def test_a_shift_that_is_not_a_zero_test_is_refused(self):
        insns = code("0: lwarx r9,0,r3", "4: srwi r3,r9,5", "8: blr")
        with self.assertRaisesRegex(TranslationError, "not a test for zero"):
            run(PPC(), {"ZOR_F": insns}, "P0: ZOR_F(x)\nexists: x=1")

    def test_frame_instruction_on_data_is_refused(self):
        insns = code("0: stp w1, w2, [x0]", "4: ret")
        with self.assertRaisesRegex(TranslationError, "frame code"):
            run(AArch64(), {"ZOR_F": insns}, "P0: ZOR_F(x)\nexists: x=1")


# libgcc's helpers as the armel object has them, and a function calling each.
ARMEL_HELPERS = {
    0x100: ("__sync_val_compare_and_swap_4", code(
        "100: push {r4, r5, r6, r7, r8, lr}", "104: mov r5, r0", "108: mov r4, r1", "10c: mov r6, r2",
        "110: ldr r3, [r5]", "114: ldr r7, [pc, #32]\t@ 13c <__sync_val_compare_and_swap_4+0x3c>",
        "118: cmp r3, r4", "11c: mov r2, r5", "120: mov r1, r6", "124: bne 134 <f+0x34>",
        "128: mov r0, r4", "12c: blx r7", "130: pop {r4, r5, r6, r7, r8, pc}",
        "134: mov r0, r3", "138: pop {r4, r5, r6, r7, r8, pc}", "13c: .word 0xffff0fc0")),
    0x200: ("__sync_synchronize", code("200: ldr r3, [pc]\t@ 208 <__sync_synchronize+0x8>", "204: bx r3",
                                       "208: .word 0xffff0fa0")),
}


def armel(helpers=ARMEL_HELPERS, **functions):
    processor = ARMel()
    processor.helpers = helpers
    return processor, {name: processor.expand(name, insns) for name, insns in functions.items()}


class KernelHelpers(unittest.TestCase):
    def test_the_barrier_helper_is_a_full_barrier_before_the_store(self):
        leave = code("0: push {r4, lr}", "4: mov r4, r0", "8: bl 200 <__sync_synchronize>", "c: mov r3, #0",
                     "10: str r3, [r4]", "14: pop {r4, pc}")
        processor, functions = armel(ZOR_F=leave)
        threads, text = run(processor, functions, "P0: ZOR_F(l)\nexists: l=1")
        lines = [line.split()[0] for line in threads[0].lines]
        self.assertLess(lines.index("dmb"), lines.index("str"))
        self.assertNotIn("bx", lines)

    def test_the_compare_and_swap_helper_is_its_contract_with_its_own_registers(self):
        # The caller keeps r4 across the call, which the helper uses for its own.
        swap = code("0: push {r4, lr}", "4: mov r4, r0", "8: ldr r1, [r0]", "c: mov r2, #1",
                    "10: bl 100 <__sync_val_compare_and_swap_4>", "14: ldr r0, [r4]", "18: pop {r4, pc}")
        processor, functions = armel(ZOR_F=swap)
        threads, text = run(processor, functions, "P0: r0 = ZOR_F(l)\nexists: P0:r0=1")
        lines = threads[0].lines
        kinds = [line.split()[0] for line in lines]
        self.assertEqual([k for k in kinds if k in ("dmb", "ldrex", "strex")], ["dmb", "ldrex", "strex", "dmb"])
        caller_r4 = lines[0].split()[1].rstrip(",")
        self.assertEqual(lines[0].split()[0], "mov")
        written = [line.split()[1].rstrip(",") for line in lines[1:] if line.split()[0] in ("mov", "ldr", "ldrex")]
        self.assertNotIn(caller_r4, written)
        self.assertRegex(lines[-3], rf"ldr \w+, \[{caller_r4}\]")

    def test_a_failing_compare_returns_the_word_read_by_the_helpers_second_return(self):
        swap = code("0: push {r4, lr}", "4: bl 100 <__sync_val_compare_and_swap_4>", "8: pop {r4, pc}")
        processor, functions = armel(ZOR_F=swap)
        threads, _ = run(processor, functions, "P0: r0 = ZOR_F(x, 0, 1)\nexists: P0:r0=1")
        lines = threads[0].lines
        read = next(line for line in lines if line.startswith("ldr ")).split()[1].rstrip(",")
        branch = lines.index(next(line for line in lines if line.startswith("bne ")))
        label = lines[branch].split()[1]
        self.assertNotIn("Lexit", label)
        start = lines.index(f"{label}:")
        self.assertEqual(lines[start + 1], f"mov {threads[0].registers['r0'][1]}, {read}")
        # The first pass's own return jumps over it.
        self.assertRegex(lines[start - 1], r"^b L0_")

    def test_a_return_taken_on_equal_returns_on_that_path_alone(self):
        enter = code("0: cmp r0, #0", "4: popeq {r4, pc}", "8: bl 300 <sched_yield@plt>", "c: b 0 <f>")
        processor, functions = armel(ZOR_F=enter)
        lines = run(processor, functions, "P0: ZOR_F(l)\nexists: l=1")[0][0].lines
        # Not equal, the wait, which returns only by a branch back: with
        # none allowed, the exit; equal, the call's end, before the mark.
        self.assertEqual(lines[2:5], ["bne Lexit0", f"b {lines[4][:-1]}", lines[4]])
        self.assertRegex(lines[5], r"mov R\d+,#1")
        lines = translate(litmus.parse("P0: ZOR_F(l)\nexists: l=1"), processor, functions, backward=1)[0].lines
        self.assertIn("mov R0,#30464", lines)

    def test_an_unknown_kernel_helper_is_refused(self):
        helpers = {0x200: ("__sync_synchronize", code("200: ldr r3, [pc]", "204: bx r3", "208: .word 0xffff0fe0"))}
        with self.assertRaisesRegex(TranslationError, "0xffff0fe0, which is no helper modelled"):
            armel(helpers, ZOR_F=code("0: bl 200 <__sync_synchronize>", "4: bx lr"))


def shown(thread, lines):
    """The lines with each register named by the litmus register that holds
    the call's result, else by what it starts with, else plain R."""
    names = {physical: f"<{value}>" for physical, value in thread.init.items()}
    names.update({physical: f"<{name}>" for name, (_, physical) in thread.registers.items()})
    return [re.sub(r"\b(R\d+|LR|FP)\b", lambda m: names.get(m.group(1), "R"), line) for line in lines]


# GCC's compare-and-swap loop on ARMv5: the expected value goes through a
# slot that the helper's result overwrites where it differs.
ARMEL_INCREMENT = code(
    "384: push {r4, r5, r6, r7, r8, lr}", "388: sub sp, sp, #8", "38c: ldr r4, [r0]", "390: mov r6, r0",
    "394: add r8, sp, #4", "398: add r7, r4, #1", "39c: mov r2, r7", "3a0: mov r1, r4", "3a4: mov r0, r6",
    "3a8: str r4, [sp, #4]", "3ac: bl 100 <__sync_val_compare_and_swap_4>", "3b0: cmp r0, r4",
    "3b4: strne r0, [r8]", "3b8: bl 200 <__sync_synchronize>", "3bc: ldr r3, [sp, #4]", "3c0: cmp r4, r3",
    "3c4: bne 3d4 <f+0x50>", "3c8: mov r0, r7", "3cc: add sp, sp, #8", "3d0: pop {r4, r5, r6, r7, r8, pc}",
    "3d4: mov r4, r3", "3d8: b 398 <f+0x14>")


class StackSlots(unittest.TestCase):
    def test_each_slot_is_a_word_of_the_calls_own(self):
        enter, leave = ["0: push {r4, lr}", "4: sub sp, sp, #8"], ["40: add sp, sp, #8", "44: pop {r4, pc}"]
        once = "P0: r0 = ZOR_F(x, 2, 3)\nexists: P0:r0=1"
        twice = "P0: r0 = ZOR_F(x, 2, 3); r1 = ZOR_F(y, 4, 5)\nexists: P0:r0=1"
        cases = [  # what, processor, body between the frame's code, program, memory lines or refusal
            ("stored and read back", ARM, ["8: str r1, [sp, #4]", "c: ldr r0, [sp, #4]"], once,
             ["str <2>, [<slot0_0_4>]", "ldr <r0>, [<slot0_0_4>]"]),
            ("a word for each call", ARM, ["8: str r1, [sp]", "c: ldr r0, [sp]"], twice,
             ["str <2>, [<slot0_0_0>]", "ldr <r0>, [<slot0_0_0>]", "str <4>, [<slot0_1_0>]",
              "ldr <r1>, [<slot0_1_0>]"]),
            ("through an alias", ARM, ["8: add r3, sp, #4", "c: str r1, [r3]", "10: ldr r0, [sp, #4]"], once,
             ["str <2>, [<slot0_0_4>]", "ldr <r0>, [<slot0_0_4>]"]),
            ("through a copy of sp", ARM, ["8: mov r3, sp", "c: str r1, [r3]", "10: ldr r0, [sp]"], once,
             ["str <2>, [<slot0_0_0>]", "ldr <r0>, [<slot0_0_0>]"]),
            ("stored on not equal", ARM, ["8: str r1, [sp, #4]", "c: cmp r0, r1", "10: strne r2, [sp, #4]",
                                          "14: ldr r0, [sp, #4]"], once,
             ["str <2>, [<slot0_0_4>]", "strne <3>, [<slot0_0_4>]", "ldr <r0>, [<slot0_0_4>]"]),
            ("the helpers' loop", ARMel, None, "P0: r0 = ZOR_F(x)\nexists: P0:r0=1",
             ["str R, [<slot0_0_4>]", "strne <r0>, [<slot0_0_4>]", "ldr R, [<slot0_0_4>]"]),
            ("read before stored", ARM, ["8: ldr r0, [sp, #4]"], once, "before the call surely stored it"),
            ("stored only on not equal", ARM, ["8: cmp r0, r1", "c: strne r1, [sp, #4]", "10: ldr r0, [sp, #4]"],
             once, "before the call surely stored it"),
            ("a store that a branch passes", ARM, ["8: cmp r0, r1", "c: beq 14 <f+0x14>", "10: str r1, [sp, #4]",
                                                   "14: ldr r0, [sp, #4]"], once, "before the call surely stored it"),
            ("sp moved between", ARM, ["8: str r1, [sp, #4]", "c: sub sp, sp, #8", "10: ldr r0, [sp, #4]"], once,
             "after sp moved"),
            ("sp set from a register", ARM, ["8: mov sp, r0"], once, "moves sp as frame code does not"),
            ("a negative offset", ARM, ["8: str r1, [sp, #-4]"], once, "cannot place"),
            ("written back", ARM, ["8: str r1, [sp, #4]!"], once, "cannot place"),
            ("an index register", ARM, ["8: ldr r0, [sp, r1]"], once, "cannot place"),
            ("the alias overwritten", ARM, ["8: add r3, sp, #4", "c: mov r3, r0", "10: str r1, [r3]"], once,
             "a stack slot's address other than"),
            ("the alias copied", ARM, ["8: add r3, sp, #4", "c: mov r2, r3", "10: ldr r0, [r2]"], once,
             "a stack slot's address other than"),
            ("the alias returned", ARM, ["8: add r0, sp, #4"], once, "returns a stack slot's address"),
            ("an exclusive load", ARM, ["8: ldrex r0, [sp]"], once, "touches a frame register"),
        ]
        for what, kind, body, program, expected in cases:
            with self.subTest(what):
                def translated():
                    if kind is ARMel:
                        processor, functions = armel(ZOR_F=ARMEL_INCREMENT)
                    else:
                        processor, functions = ARM(), {"ZOR_F": code(*enter, *body, *leave)}
                    return run(processor, functions, program)
                if isinstance(expected, str):
                    with self.assertRaisesRegex(TranslationError, expected):
                        translated()
                    continue
                threads, text = translated()
                memory = [line for line in shown(threads[0], threads[0].lines) if "<slot" in line]
                self.assertEqual(memory, expected)
                self.assertNotIn("sp", text)

    def test_a_helper_may_use_the_stack_only_for_its_own_frame(self):
        name, insns = ARMEL_HELPERS[0x100]
        cases = [  # the helper's instruction replaced, by what, the refusal
            (1, "104: str r0, [sp, #4]", "a helper's use of the stack"),
            (14, "138: pop {r4, pc}", "another pop than the first return's"),
        ]
        for n, replacement, message in cases:
            with self.subTest(replacement):
                changed = insns[:n] + code(replacement) + insns[n + 1:]
                with self.assertRaisesRegex(TranslationError, message):
                    armel({0x100: (name, changed), 0x200: ARMEL_HELPERS[0x200]}, ZOR_F=ARMEL_INCREMENT)


# Clang's compare-and-swap loops on aarch64, as its objdump shows them.
CLANG_INCREMENT = code(  # the failing compare's path before the loop, jumped over on entry
    "0: ldr w9, [x0]", "4: b 18 <f+0x18>", "8: mov w10, wzr", "c: clrex", "10: dmb ish",
    "14: cbnz w10, 40 <f+0x40>", "18: mov w10, w9", "1c: add w8, w9, #0x1", "20: ldaxr w9, [x0]",
    "24: cmp w9, w10", "28: b.ne 8 <f+0x8>", "2c: stlxr w11, w8, [x0]", "30: cbnz w11, 20 <f+0x20>",
    "34: mov w10, #0x1", "38: dmb ish", "3c: cbz w10, 18 <f+0x18>", "40: mov w0, w8", "44: ret")
CLANG_EXCHANGE_ADD = code(  # the failing path jumps back to the entry
    "0: dmb ish", "4: ldr w8, [x0]", "8: add w9, w8, w1", "c: ldaxr w10, [x0]", "10: cmp w10, w8",
    "14: b.ne 24 <f+0x24>", "18: stlxr w10, w9, [x0]", "1c: cbnz w10, c <f+0xc>", "20: b 2c <f+0x2c>",
    "24: clrex", "28: b 0 <f>", "2c: mov w0, w8", "30: dmb ish", "34: dmb ish", "38: ret")
CLANG_CMP_EXCHANGE = code(  # the failing compare returns by a second return
    "0: mov x8, x0", "4: dmb ish", "8: ldaxr w0, [x8]", "c: cmp w0, w1", "10: b.ne 24 <f+0x24>",
    "14: stlxr w9, w2, [x8]", "18: cbnz w9, 8 <f+0x8>", "1c: dmb ish", "20: ret", "24: clrex",
    "28: dmb ish", "2c: ret")


# GCC's and Clang's enter on aarch64: the waiting path past the first
# return, which swaps again at the loop's top (GCC) or by a swap of its own
# (Clang), and calls sched_yield inside a frame that keeps the word in x19.
GCC_ENTER = code(
    "0: stp x29, x30, [sp, #-32]!", "4: mov x29, sp", "8: stp x19, x20, [sp, #16]", "c: mov x19, x0",
    "10: mov w20, #0x1", "14: ldaxr w0, [x19]", "18: stlxr w1, w20, [x19]", "1c: cbnz w1, 14 <f+0x14>",
    "20: dmb ish", "24: cbnz w0, 38 <f+0x38>", "28: ldp x19, x20, [sp, #16]", "2c: ldp x29, x30, [sp], #32",
    "30: ret", "34: bl 0 <sched_yield@plt>", "38: ldr w0, [x19]", "3c: cbnz w0, 34 <f+0x34>",
    "40: b 14 <f+0x14>", "44: nop")
CLANG_ENTER = code(
    "0: stp x29, x30, [sp, #-32]!", "4: stp x20, x19, [sp, #16]", "8: mov x29, sp", "c: mov x19, x0",
    "10: mov w9, #0x1", "14: ldaxr w8, [x19]", "18: stlxr w10, w9, [x19]", "1c: cbnz w10, 14 <f+0x14>",
    "20: dmb ish", "24: cbnz w8, 34 <f+0x34>", "28: ldp x20, x19, [sp, #16]", "2c: ldp x29, x30, [sp], #32",
    "30: ret", "34: mov w20, #0x1", "38: ldr w8, [x19]", "3c: cbz w8, 48 <f+0x48>",
    "40: bl 0 <sched_yield@plt>", "44: b 38 <f+0x38>", "48: ldaxr w8, [x19]", "4c: stlxr w9, w20, [x19]",
    "50: cbnz w9, 48 <f+0x48>", "54: dmb ish", "58: cbz w8, 28 <f+0x28>", "5c: b 38 <f+0x38>")
# GCC's x86-64 enter: it waits and swaps again after its first return.
X86_ENTER = code(
    "0: endbr64", "4: mov $0x1,%eax", "9: xchg %eax,(%rdi)", "b: test %eax,%eax", "d: jne 10 <f+0x10>",
    "f: ret", "10: push %rbp", "11: mov $0x1,%ebp", "16: push %rbx", "17: mov %rdi,%rbx",
    "1a: sub $0x8,%rsp", "1e: jmp 25 <f+0x25>", "20: call 0 <sched_yield@plt>", "25: mov (%rbx),%eax",
    "27: test %eax,%eax", "29: jne 20 <f+0x20>", "2b: mov %ebp,%eax", "2d: xchg %eax,(%rbx)",
    "2f: test %eax,%eax", "31: jne 25 <f+0x25>", "33: add $0x8,%rsp", "37: pop %rbx", "38: pop %rbp",
    "39: ret", "3a: nopw 0x0(%rax,%rax,1)")
# GCC's MIPS increment: the retry's delay slot writes the register that its
# branch compares.
MIPS_INCREMENT = code(
    "0: lw v1,0(a0)", "4: addiu v0,v1,1", "8: sync", "c: ll a2,0(a0)", "10: bne a2,v1,28 <f+0x28>",
    "14: move at,v0", "18: sc at,0(a0)", "1c: beqz at,c <f+0xc>", "20: nop", "24: sync", "28: sync",
    "2c: bne a2,v1,4 <f+0x4>", "30: move v1,a2", "34: jr ra", "38: nop", "3c: nop")

# Each case: name, processor, code, the lines it must give (labels as @ and
# the address they stand at, other numbers as N, the poison as POISON) or
# the refusal.
LAYOUTS = [
    ("a failing path laid out before the loop, jumped over", "AArch64", CLANG_INCREMENT,
     ["ldr wN, [xN]", "b @18", "@18:", "mov wN, wN", "add wN, wN, #N", "ldaxr wN, [xN]", "cmp wN, wN", "b.ne @8_N",
      "stlxr wN, wN, [xN]", "cbnz wN,@20_N", "mov wN, #N", "dmb ish", "cbz wN,@18_N", "@40:", "mov wN, wN", "b @45",
      "@8_N:", "mov wN, wzr", "dmb ish", "cbnz wN,@40_N", "@18_N:", "mov wN, wN", "add wN, wN, #N", "@20_N:",
      "ldaxr wN, [xN]", "cmp wN, wN", "b.ne LexitN", "stlxr wN, wN, [xN]", "cbnz wN,LexitN", "mov wN, #N", "dmb ish",
      "cbz wN,LexitN", "@40_N:", "mov wN, wN", "@45:", "mov wN,#N", "LexitN:"]),
    ("a failing path that jumps back to the entry", "AArch64", CLANG_EXCHANGE_ADD,
     ["dmb ish", "ldr wN, [xN]", "add wN, wN, wN", "ldaxr wN, [xN]", "cmp wN, wN", "b.ne @24", "stlxr wN, wN, [xN]",
      "cbnz wN,@c_N", "b @2c", "@24:", "b @0_N", "@2c:", "mov wN, wN", "dmb ish", "dmb ish", "b @39", "@0_N:",
      "dmb ish", "ldr wN, [xN]", "add wN, wN, wN", "@c_N:", "ldaxr wN, [xN]", "cmp wN, wN", "b.ne LexitN",
      "stlxr wN, wN, [xN]", "cbnz wN,LexitN", "b @2c_N", "@2c_N:", "mov wN, wN", "dmb ish", "dmb ish", "@39:",
      "mov wN,#N", "LexitN:"]),
    ("a second return after the first", "AArch64", CLANG_CMP_EXCHANGE,
     ["mov xN, xN", "dmb ish", "ldaxr wN, [xN]", "cmp wN, wN", "b.ne @24", "stlxr wN, wN, [xN]", "cbnz wN,@8_N",
      "dmb ish", "b @2d", "@24:", "dmb ish", "b @2d", "@8_N:", "ldaxr wN, [xN]", "cmp wN, wN", "b.ne @24_N",
      "stlxr wN, wN, [xN]", "cbnz wN,LexitN", "dmb ish", "b @2d", "@24_N:", "dmb ish", "@2d:", "mov wN,#N",
      "LexitN:"]),
    # Within one branch back, GCC's enter swaps again once it reads the
    # lock free; its yield needs a second. Only places on a run that
    # returns within the bound are written, the rest go to the exit.
    ("GCC's waiting path, which swaps again at the top", "AArch64", GCC_ENTER,
     ["mov xN, xN", "mov wN, #N", "ldaxr wN, [xN]", "stlxr wN, wN, [xN]", "cbnz wN,@14_N", "dmb ish", "cbnz wN,@38",
      "b @41", "@38:", "ldr wN, [xN]", "cbnz wN,LexitN", "b @14_N", "@14_N:", "ldaxr wN, [xN]", "stlxr wN, wN, [xN]",
      "cbnz wN,LexitN", "dmb ish", "cbnz wN,LexitN", "b @41", "@41:", "mov wN,#N", "LexitN:"]),
    ("Clang's waiting path, with a swap of its own", "AArch64", CLANG_ENTER,
     ["mov xN, xN", "mov wN, #N", "ldaxr wN, [xN]", "stlxr wN, wN, [xN]", "cbnz wN,@14_N", "dmb ish", "cbnz wN,@34",
      "b @5d", "@34:", "mov wN, #N", "ldr wN, [xN]", "cbz wN,@48", "b LexitN", "@48:", "ldaxr wN, [xN]",
      "stlxr wN, wN, [xN]", "cbnz wN,LexitN", "dmb ish", "cbz wN,@28_N", "b LexitN", "@14_N:", "ldaxr wN, [xN]",
      "stlxr wN, wN, [xN]", "cbnz wN,LexitN", "dmb ish", "cbnz wN,LexitN", "@28_N:", "b @5d", "@5d:", "mov wN,#N",
      "LexitN:"]),
    # The yield poisons the registers that the ABI lets it change, and not
    # the one that holds the word.
    ("x86-64: waiting and swapping again past the first return", "X86", X86_ENTER,
     ["movl $N,%esi", "xchgl %esi,(%rbx)", "cmpl $N,%esi", "jne @10", "jmp @3a", "@10:", "movl $N,%edi",
      "movq %rbx,%rbp", "jmp @25", "@25:", "movl (%rbp),%esi", "cmpl $N,%esi", "jne @20_N", "movl %edi,%esi",
      "xchgl %esi,(%rbp)", "cmpl $N,%esi", "jne @25_N", "jmp @3a", "@20_N:", "movq $POISON,%rsi",
      "movq $POISON,%rbx", "@25_N:", "movl (%rbp),%esi", "cmpl $N,%esi", "jne LexitN", "movl %edi,%esi",
      "xchgl %esi,(%rbp)", "cmpl $N,%esi", "jne LexitN", "@3a:", "movl $N,%rNd", "LexitN:"]),
    # Taken, the retry runs the slot after the compare: through a copy of
    # the slot past the function's end.
    ("MIPS: a delay slot that writes what its branch reads", "MIPS", MIPS_INCREMENT,
     ["lw $N,N($N)", "addiu $N,$N,N", "sync", "ll $N,N($N)", "move $N,$N", "bne $N,$N,@28", "sc $N,N($N)",
      "beq $N,$N,@c_N", "sync", "@28:", "sync", "bne $N,$N,@40", "move $N,$N", "b @45", "@40:", "move $N,$N",
      "b @4_N", "@4_N:", "addiu $N,$N,N", "sync", "@c_N:", "ll $N,N($N)", "move $N,$N", "bne $N,$N,@28_N",
      "sc $N,N($N)", "beq $N,$N,LexitN", "sync", "@28_N:", "sync", "bne $N,$N,LexitN", "move $N,$N", "b @45", "@45:",
      "li $N,N", "LexitN:"]),
    ("padding past the last return is not translated", "AArch64",
     code("0: ldar w0, [x0]", "4: ret", "8: udf #0", "c: .inst 0x00000000"), ["ldar wN, [xN]", "b @5", "@5:", "mov wN,#N"]),
    ("an instruction that no rule knows, on a path", "AArch64",
     code("0: ldar w0, [x0]", "4: cbz w0, c <f+0xc>", "8: ret", "c: udf #0", "10: ret"),
     r"ZOR_F\+0xc: udf #0: no rule for this instruction"),
    ("flags read after the yield", "AArch64",
     code("0: cmp w0, #0x0", "4: bl 0 <sched_yield@plt>", "8: b.ne 0 <f>", "c: ret"),
     r"ZOR_F\+0x4: bl 0 <sched_yield@plt>: the flags are read after the call"),
    ("a call of another function", "AArch64", code("0: bl 0 <sched_getcpu@plt>", "4: ret"),
     "a call of sched_getcpu, which the translation does not model"),
    ("a branch out of the function", "AArch64", code("0: cbz w0, 100 <g>", "4: ret"),
     r"ZOR_F\+0x4: cbz w0, 100 <g>: a branch out of the function|ZOR_F\+0x0: cbz w0, 100 <g>: a branch out"),
]


def layout(module, processor, insns):
    """The lines of one call that may take one branch back, from the
    module's translation, in the cases' spelling; or the refusal."""
    program = litmus.parse("P0: r0 = ZOR_F(x, 0, 1)\nexists: P0:r0=1")
    try:
        threads = module.translate(program, getattr(module, processor)(), {"ZOR_F": insns}, backward=1)
    except TranslationError as e:
        return str(e)
    spelled = lambda m: f"@{m.group(1)}" if m.group(1) else "N"
    return [re.sub(r"\bL\d+_\d+_([0-9a-f]+)|\d+", spelled, line.replace(str(module.POISON), "POISON"))
            for line in threads[0].lines]


def mismatches(module):
    """The cases that the module's translation gets wrong, or stops on."""
    wrong = []
    for name, processor, insns, expected in LAYOUTS:
        try:
            got = layout(module, processor, insns)
        except Exception:   # a broken translator may fail in any way
            got = None
        if got != expected and not (isinstance(expected, str) and isinstance(got, str) and re.search(expected, got)):
            wrong.append(name)
    return wrong


# Translators broken as a translation might be: an edit of the module's
# source, and the cases that must catch it.
BROKEN = [
    ("a branch back leaves the call", "following = [to] if action.unconditional else [n + 1, to]",
     "following = ([to] if to > n else []) if action.unconditional else [n + 1] + ([to] if to > n else [])",
     {"GCC's waiting path, which swaps again at the top", "Clang's waiting path, with a swap of its own",
      "x86-64: waiting and swapping again past the first return"}),
    ("sched_yield changes no register", "for line in processor.move(call.physical(name), POISON)",
     "for line in ()",
     {"x86-64: waiting and swapping again past the first return"}),
    ("the flags trusted across the call", "if live[n]:", "if False:", {"flags read after the yield"}),
    ("a delay slot always ahead of its branch", "if written and written[0] in read:", "if False:",
     {"MIPS: a delay slot that writes what its branch reads"}),
    ("every instruction translated, reached or not", "after, todo = {0: successors(0)}, [0]",
     "after, todo = {n: successors(n) for n in range(count)}, []", {"padding past the last return is not translated"}),
    ("only the code up to the first return", "layout = in_issue_order(function, insns, processor)\n",
     "layout = in_issue_order(function, insns, processor)\n"
     "    layout = layout[:next(k for k, x in enumerate(layout) if processor.is_return(x)) + 1]\n",
     {"GCC's waiting path, which swaps again at the top", "Clang's waiting path, with a swap of its own",
      "x86-64: waiting and swapping again past the first return", "an instruction that no rule knows, on a path"}),
]


class Layouts(unittest.TestCase):
    """Every path of a call, in the layouts that Clang and GCC give their
    loops and waiting paths, and broken translators that these cases catch."""

    def test_every_path_is_translated(self):
        for name, processor, insns, expected in LAYOUTS:
            with self.subTest(name):
                got = layout(herd_translate, processor, insns)
                if isinstance(expected, str):
                    self.assertRegex(got, expected)
                else:
                    self.assertEqual(got, expected)

    def test_broken_translators_are_caught(self):
        with open(herd_translate.__file__) as f:
            source = f.read()
        for what, old, new, caught in BROKEN:
            with self.subTest(what):
                self.assertEqual(source.count(old), 1)
                broken = types.ModuleType("broken_herd_translate")
                broken.__file__ = herd_translate.__file__
                exec(compile(source.replace(old, new), herd_translate.__file__, "exec"), broken.__dict__)
                self.assertLessEqual(caught, set(mismatches(broken)))


class Outcomes(unittest.TestCase):
    def test_states_map_back_to_the_program(self):
        program = litmus.parse("P0: r0 = ZOR_F(l, 1)\nexists: P0:r0=1")
        processor = RISCV()
        threads = translate(program, processor,
                                 {"ZOR_F": code("0: amoswap.w.aq a5,a1,(a0)", "4: seqz a0,a5", "8: ret")})
        source = processor.herd_register(threads[0].registers["r0"][1])
        mark = processor.herd_register(threads[0].mark)
        output = (f"Test T Allowed\nStates 2\n0:{source}=0; 0:{mark}=1;\n0:{source}=1; 0:{mark}=0;\nOk\n"
                  "Observation T Sometimes 1 1\n")
        verdict, states = herd.outcomes(output)["T"]
        self.assertEqual(verdict, "sometimes")
        completed = [herd.litmus_outcome(program, threads, processor, s) for s in states]
        self.assertEqual(completed[1], None)
        self.assertEqual(completed[0][0], {(0, "r0"): 1})


if __name__ == "__main__":
    unittest.main()
