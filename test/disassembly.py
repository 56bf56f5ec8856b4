# SPDX-License-Identifier: MIT
"""Reads the library's eight exported functions from objdump's disassembly:
shared by the instruction checks and the model translators."""
import re
import subprocess

FUNCTIONS = [
    "ZOR_AtomicIncrement", "ZOR_AtomicDecrement", "ZOR_AtomicExchange",
    "ZOR_AtomicExchangeAdd", "ZOR_AtomicCmpExchange", "ZOR_EnterSpinLock",
    "ZOR_TryEnterSpinLock", "ZOR_LeaveSpinLock",
]


class TranslationError(Exception):
    """A form of the object's code that a model translator does not read:
    the translation stops rather than guess at it."""


class Insn:
    def __init__(self, address, mnemonic, operands):
        self.address, self.mnemonic, self.operands = address, mnemonic, operands

    @property
    def text(self):
        return f"{self.mnemonic} {self.operands}".strip()

    def __repr__(self):
        return f"{self.address:x}: {self.text}"


def disassemble(objdump, library, names=FUNCTIONS, entry=""):
    """Maps each of the eight function names (or of the names given) to its
    instructions, in order. Every byte is shown: objdump would otherwise
    write a run of zero bytes as '...', and what it stood for would be lost.
    `entry` is what the ABI puts before a function's name to name its code
    (ELFv1's dot-symbols, the name itself being the descriptor's): read
    under the name alone, in the heads and in the operands."""
    text = subprocess.run([objdump, "-d", "-z", "-w", "--no-show-raw-insn", library],
                          check=True, capture_output=True, text=True).stdout
    functions, current = {}, None
    code = re.compile(rf"<{re.escape(entry)}(\w+)") if entry else None
    for line in text.splitlines():
        # A stripped object names its functions by their versioned dynamic
        # symbols: ZOR_AtomicIncrement@@ZOR_PSR_1.0.
        line = re.sub(r"(ZOR_\w+)@@?ZOR_PSR_[0-9.]+", r"\1", line)
        if code:
            line = code.sub(lambda m: "<" + m.group(1) if m.group(1) in names else m.group(0), line)
        head = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if head:
            current = functions.setdefault(head.group(1), []) if head.group(1) in names else None
            continue
        # objdump's comments start with '!' on SPARC and '#' on x86; SPARC's
        # membar masks start with '#' too, but never after white space.
        insn = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?:[!#]\s.*)?$", line)
        if current is not None and insn:
            current.append(Insn(int(insn.group(1), 16), insn.group(2), insn.group(3)))
    return functions


def annotate_got_loads(readelf, library, functions):
    """Marks each load of a global GOT entry (MIPS) with the name of the
    entry, as <NAME@got>."""
    text = subprocess.run([readelf, "-A", "-W", library], check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in text.split("Global entries:", 1)[-1].splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[1].endswith("(gp)"):
            entries[fields[1]] = fields[6]
    for body in functions.values():
        for x in body:
            load = re.match(r"(\w+),(-?\d+\(gp\))$", x.operands)
            if x.mnemonic in ("ld", "lw") and load and load.group(2) in entries:
                x.operands += f" <{entries[load.group(2)]}@got>"


def split_operands(text):
    """Splits at the commas outside brackets and braces."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[({":
            depth += 1
        elif ch in "])}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


# The header's inline functions, compiled by the suite into an object of
# their own (test/model/inline-access.c), by the names that programs call.
INLINE = {"zor_inline_AtomicRead": "ZOR_AtomicRead", "zor_inline_AtomicWrite": "ZOR_AtomicWrite"}


def inline_functions(objdump, path, entry=""):
    """The inline functions' instructions, under the header's names."""
    found = disassemble(objdump, path, list(INLINE), entry)
    missing = sorted(set(INLINE) - set(found))
    if missing:
        raise TranslationError(f"{path} holds no {', '.join(missing)}")
    return {INLINE[name]: insns for name, insns in found.items()}
