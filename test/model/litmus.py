# SPDX-License-Identifier: MIT
"""The litmus format: one small program a file, read by every tool that runs
these programs (the SPIN model check, herd7, the runs on hardware).

    litmus.py --flat OUTPUT FILE...

writes the files in the flat form that the runs on hardware execute
(test/ordering-test.cpp), as klitmus7 does from herd's files; a file it
cannot read stops it with the reason, and OUTPUT is left as it was.

    litmus.py --index PAGE [--check] FILE...

writes the index of the files to PAGE, litmus/README.md: each program with
its leading comment, which says what it tests, and its verdicts; with
--check it fails where PAGE differs from that, and writes nothing.

    # comments start with '#'; the first ones say what the program tests
    init: l=1 x=0             optional; every other word starts at 0
    P0: d = 1; fence.ss; ZOR_LeaveSpinLock(l)
    P1: ZOR_EnterSpinLock(l); r0 = d
    exists: P1:r0=0           the outcome asked about
    expect: tso=never pso=never x86-tso=never aarch64=never

A thread is statements separated by ';':
    r0 = x                    a plain load of a word into a register
    x = 1, x = r0, x = r0 + 1 a plain store
    fence                     a full barrier: every earlier access before every later one
    fence.ss                  a store-store barrier: earlier stores before later stores
    [r0 =] swap(x, 1)         the processor's own atomic swap of a word, without barriers
    [r0 =] ZOR_Name(args)     a call of the library; args are words or integers
    loop { ... }              for ever (with 'check: progress' only)
    progress                  a progress label

Registers are r0, r1, ...; a word is any other lower-case name. The
condition is made of P<n>:r<k>=v, word=v, != for either, /\\ (and), \\/ (or),
~ (not) and parentheses. Instead of 'exists', 'check: progress' asks that
the threads never run for ever without passing a progress label.

'expect' gives, for each memory model the program is meant for, whether
its outcome can happen there: 'never' or 'sometimes'. A tool runs the
program under each model that it has and that the line names, and fails if
the verdict differs. A model left out of the line is one the program says
nothing about.
"""
import argparse
import os
import re
import sys
from dataclasses import dataclass, field

import docblock
import processors

# The models that an expectation may name, from the table of processors:
# SPARC TSO and PSO, x86-TSO, the processors' own axiomatic models as herd7
# has them, and sequential consistency, whose 'sometimes' holds on every
# processor.
MODELS = tuple(processors.MODELS)
VERDICTS = ("never", "sometimes")
FENCES = {"fence": "full", "fence.ss": "store-store"}

REGISTER = re.compile(r"r\d+")
KEYWORDS = {"loop", "progress", "fence", "swap", "init", "exists", "expect", "check"}


class LitmusError(Exception):
    pass


# --- Statements --------------------------------------------------------------

@dataclass
class Load:
    register: str
    word: str


@dataclass
class Store:
    word: str
    constant: int | None = None     # x = 1
    register: str | None = None     # x = r0, x = r0 + addend
    addend: int = 0


@dataclass
class Fence:
    kind: str                       # "full" or "store-store"


@dataclass
class Swap:
    result: str | None              # the register the old value goes to, if any
    word: str
    value: int


@dataclass
class Call:
    result: str | None              # the register the result goes to, if any
    function: str
    args: list                      # each an int or a word's name


@dataclass
class Loop:
    body: list


@dataclass
class Progress:
    pass


# --- Conditions --------------------------------------------------------------

@dataclass
class Atom:
    thread: int | None              # None for a word in memory
    name: str                       # the register or the word
    value: int
    equal: bool = True


@dataclass
class Not:
    operand: object


@dataclass
class And:
    operands: list


@dataclass
class Or:
    operands: list


def render(node, atom, conjunction=" /\\ ", disjunction=" \\/ ", negation="~"):
    """Writes a condition in another tool's syntax; atom(Atom) writes a leaf."""
    if isinstance(node, Atom):
        return atom(node)
    if isinstance(node, Not):
        return f"{negation}({render(node.operand, atom, conjunction, disjunction, negation)})"
    joiner = conjunction if isinstance(node, And) else disjunction
    return "(" + joiner.join(render(o, atom, conjunction, disjunction, negation) for o in node.operands) + ")"


def evaluate(node, registers, memory):
    """The condition's truth for an outcome: registers maps (thread, name) to
    a value, memory maps a word to its final value."""
    if isinstance(node, Atom):
        value = memory[node.name] if node.thread is None else registers[(node.thread, node.name)]
        return (value == node.value) == node.equal
    if isinstance(node, Not):
        return not evaluate(node.operand, registers, memory)
    results = (evaluate(o, registers, memory) for o in node.operands)
    return all(results) if isinstance(node, And) else any(results)


def atoms(node):
    if isinstance(node, Atom):
        yield node
    elif isinstance(node, Not):
        yield from atoms(node.operand)
    else:
        for o in node.operands:
            yield from atoms(o)


class _ConditionParser:
    TOKEN = re.compile(r"\s*(/\\|\\/|~|\(|\)|!=|=|P\d+:r\d+|-?\d+|[a-z_]\w*)")

    def __init__(self, text):
        self.tokens, position = [], 0
        text = text.strip()
        while position < len(text):
            m = self.TOKEN.match(text, position)
            if not m:
                raise LitmusError(f"cannot read the condition at '{text[position:]}'")
            self.tokens.append(m.group(1))
            position = m.end()
        self.at = 0

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def take(self, expected=None):
        token = self.peek()
        if token is None or (expected is not None and token != expected):
            raise LitmusError(f"expected {expected or 'more'} in the condition, found {token}")
        self.at += 1
        return token

    def parse(self):
        node = self.disjunction()
        if self.peek() is not None:
            raise LitmusError(f"unexpected '{self.peek()}' in the condition")
        return node

    def disjunction(self):
        operands = [self.conjunction()]
        while self.peek() == "\\/":
            self.take()
            operands.append(self.conjunction())
        return operands[0] if len(operands) == 1 else Or(operands)

    def conjunction(self):
        operands = [self.factor()]
        while self.peek() == "/\\":
            self.take()
            operands.append(self.factor())
        return operands[0] if len(operands) == 1 else And(operands)

    def factor(self):
        token = self.take()
        if token == "~":
            return Not(self.factor())
        if token == "(":
            node = self.disjunction()
            self.take(")")
            return node
        m = re.fullmatch(r"P(\d+):(r\d+)", token)
        if m:
            thread, name = int(m.group(1)), m.group(2)
        elif re.fullmatch(r"[a-z_]\w*", token) and not REGISTER.fullmatch(token):
            thread, name = None, token
        else:
            raise LitmusError(f"'{token}' is neither P<n>:r<k> nor a word")
        relation = self.take()
        if relation not in ("=", "!="):
            raise LitmusError(f"expected = or != after {token}, found {relation}")
        value = self.take()
        if not re.fullmatch(r"-?\d+", value):
            raise LitmusError(f"expected a number after {token}{relation}, found {value}")
        return Atom(thread, name, int(value), relation == "=")


# --- Programs ----------------------------------------------------------------

@dataclass
class Litmus:
    path: str
    name: str
    threads: list = field(default_factory=list)   # each a list of statements
    init: dict = field(default_factory=dict)      # word -> value
    words: list = field(default_factory=list)     # every word, in order of appearance
    exists: object = None                         # the condition, or None
    exists_text: str = ""
    progress: bool = False
    expect: dict = field(default_factory=dict)    # model -> "never" | "sometimes"
    about: str = ""                               # the leading comment, its lines kept

    def registers(self):
        """(thread, register) for every register the program writes."""
        found = []

        def walk(thread, block):
            for s in block:
                if isinstance(s, Loop):
                    walk(thread, s.body)
                elif isinstance(s, Load) or (isinstance(s, (Call, Swap)) and s.result):
                    r = s.register if isinstance(s, Load) else s.result
                    if (thread, r) not in found:
                        found.append((thread, r))

        for t, block in enumerate(self.threads):
            walk(t, block)
        return found

    def calls(self):
        """The names of the library functions that the program calls."""
        names = []

        def walk(block):
            for s in block:
                if isinstance(s, Loop):
                    walk(s.body)
                elif isinstance(s, Call) and s.function not in names:
                    names.append(s.function)

        for block in self.threads:
            walk(block)
        return names


def _word(program, name, where):
    if REGISTER.fullmatch(name) or name in KEYWORDS or not re.fullmatch(r"[a-z_]\w*", name):
        raise LitmusError(f"{where}: '{name}' cannot name a word")
    if name not in program.words:
        program.words.append(name)
    return name


def _statement(program, text, where):
    call = re.fullmatch(r"(?:(r\d+)\s*=\s*)?(ZOR_\w+)\((.*)\)", text)
    if call:
        args = []
        for a in (a.strip() for a in call.group(3).split(",")):
            if not a:
                continue
            args.append(int(a) if re.fullmatch(r"-?\d+", a) else _word(program, a, where))
        return Call(call.group(1), call.group(2), args)
    if text == "progress":
        return Progress()
    swap = re.fullmatch(r"(?:(r\d+)\s*=\s*)?swap\(\s*([a-z_]\w*)\s*,\s*(-?\d+)\s*\)", text)
    if swap:
        return Swap(swap.group(1), _word(program, swap.group(2), where), int(swap.group(3)))
    if text in FENCES:
        return Fence(FENCES[text])
    load = re.fullmatch(r"(r\d+)\s*=\s*([a-z_]\w*)", text)
    if load and not REGISTER.fullmatch(load.group(2)):
        return Load(load.group(1), _word(program, load.group(2), where))
    store = re.fullmatch(r"([a-z_]\w*)\s*=\s*(?:(-?\d+)|(r\d+)(?:\s*([+-])\s*(\d+))?)", text)
    if store and not REGISTER.fullmatch(store.group(1)):
        word = _word(program, store.group(1), where)
        if store.group(2) is not None:
            return Store(word, constant=int(store.group(2)))
        addend = int(store.group(5) or 0) * (-1 if store.group(4) == "-" else 1)
        return Store(word, register=store.group(3), addend=addend)
    raise LitmusError(f"{where}: cannot read the statement '{text}'")


def _block(program, text, where):
    statements, rest = [], text.strip()
    while rest:
        loop = re.match(r"loop\s*\{(.*?)\}\s*;?\s*", rest)
        if loop:
            statements.append(Loop(_block(program, loop.group(1), where)))
            rest = rest[loop.end():]
            continue
        statement, _, rest = rest.partition(";")
        if statement.strip():
            statements.append(_statement(program, statement.strip(), where))
        rest = rest.strip()
    return statements


def parse(text, path="<litmus>"):
    name = os.path.basename(path).removesuffix(".litmus")
    program = Litmus(path, name)
    about, leading = [], True
    for number, line in enumerate(text.splitlines(), 1):
        if leading and (not line.strip() or line.lstrip().startswith("#")):
            comment = line.strip().removeprefix("#").strip()
            if not comment.startswith("SPDX-License-Identifier:"):
                about.append(comment)
            continue
        leading = False
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{number}"
        key, _, rest = line.partition(":")
        key, rest = key.strip(), rest.strip()
        if re.fullmatch(r"P\d+", key):
            if int(key[1:]) != len(program.threads):
                raise LitmusError(f"{where}: threads must be P0, P1, ... in order")
            program.threads.append(_block(program, rest, where))
        elif key == "init":
            for item in rest.split():
                word, _, value = item.partition("=")
                if not re.fullmatch(r"-?\d+", value):
                    raise LitmusError(f"{where}: cannot read '{item}'")
                program.init[_word(program, word, where)] = int(value)
        elif key == "exists":
            try:
                program.exists = _ConditionParser(rest).parse()
            except LitmusError as e:
                raise LitmusError(f"{where}: {e}") from None
            program.exists_text = rest
        elif key == "check" and rest == "progress":
            program.progress = True
        elif key == "expect":
            for item in rest.split():
                model, _, verdict = item.partition("=")
                if model not in MODELS or verdict not in VERDICTS:
                    raise LitmusError(f"{where}: '{item}' is not MODEL=never|sometimes for a model in {MODELS}")
                program.expect[model] = verdict
        else:
            raise LitmusError(f"{where}: cannot read '{line}'")
    program.about = "\n".join(about).strip("\n")
    if (program.exists is None) == (not program.progress):
        raise LitmusError(f"{path}: needs either an 'exists' clause or 'check: progress'")
    if not program.threads:
        raise LitmusError(f"{path}: has no thread")
    if program.exists is not None:
        for a in atoms(program.exists):
            if a.thread is None and a.name not in program.words:
                raise LitmusError(f"{path}: the condition names '{a.name}', which no thread uses")
            if a.thread is not None and (a.thread, a.name) not in program.registers():
                raise LitmusError(f"{path}: the condition names P{a.thread}:{a.name}, which that thread never sets")
    return program


def read(path):
    with open(path) as f:
        return parse(f.read(), path)


# --- The flat form -----------------------------------------------------------
#
# One item a line, words and registers by number, no grammar left to read:
#
#     program MP+EnterSpinLock /the/source/litmus/MP+EnterSpinLock.litmus
#     words l d0 d1
#     init 0 1                  word, value
#     expect tso never
#     thread                    the next thread's statements follow
#     load 0 1                  register, word
#     store 1 1                 word, value
#     store 1 0 0               word, addend, register: the register plus the addend
#     fence | fence.ss
#     swap -1 0 1               register (-1: none), word, value
#     call 0 ZOR_Name word 0 int 5    register (-1: none), function, arguments
#     exists or 2 atom 1 0 0 = not atom -1 2 1 !=
#     end
#
# The condition is in prefix form: 'atom THREAD INDEX VALUE =|!=' (THREAD -1
# for a word, INDEX the register's number or the word's), 'not', and 'and N'
# or 'or N' before their N operands. A progress check, which a bounded run
# cannot show, is its 'program' line, 'progress' and 'end'.

def _flat_condition(node, words):
    if isinstance(node, Atom):
        thread, index = (-1, words.index(node.name)) if node.thread is None else (node.thread, int(node.name[1:]))
        return f"atom {thread} {index} {node.value} {'=' if node.equal else '!='}"
    if isinstance(node, Not):
        return "not " + _flat_condition(node.operand, words)
    operator = "and" if isinstance(node, And) else "or"
    return " ".join([f"{operator} {len(node.operands)}"] + [_flat_condition(o, words) for o in node.operands])


def _flat_statement(s, words, where):
    number = lambda register: -1 if register is None else int(register[1:])  # noqa: E731
    if isinstance(s, Load):
        return f"load {number(s.register)} {words.index(s.word)}"
    if isinstance(s, Store):
        if s.register is None:
            return f"store {words.index(s.word)} {s.constant}"
        return f"store {words.index(s.word)} {s.addend} {number(s.register)}"
    if isinstance(s, Fence):
        return "fence" if s.kind == "full" else "fence.ss"
    if isinstance(s, Swap):
        return f"swap {number(s.result)} {words.index(s.word)} {s.value}"
    if isinstance(s, Call):
        args = [f"int {a}" if isinstance(a, int) else f"word {words.index(a)}" for a in s.args]
        return " ".join([f"call {number(s.result)} {s.function}"] + args)
    raise LitmusError(f"{where}: a loop or a progress label outside a progress check")


def flatten(program):
    """The program in the flat form; the rest of its first line is the
    file's path, which names the program's test."""
    lines = [f"program {program.name} {os.path.abspath(program.path)}"]
    if program.progress:
        return "\n".join(lines + ["progress", "end"]) + "\n"
    lines.append(" ".join(["words"] + program.words))
    lines += [f"init {program.words.index(w)} {v}" for w, v in program.init.items()]
    lines += [f"expect {model} {verdict}" for model, verdict in program.expect.items()]
    for block in program.threads:
        lines.append("thread")
        lines += [_flat_statement(s, program.words, program.path) for s in block]
    lines += ["exists " + _flat_condition(program.exists, program.words), "end"]
    return "\n".join(lines) + "\n"


# --- The index ---------------------------------------------------------------
#
# The page lives beside the library's programs, so that a program of another
# directory is linked as ../DIRECTORY/NAME.litmus; each directory is a
# section, in this order.

INDEX_HOME = "litmus"
INDEX_SECTIONS = {
    "litmus": ("The library's programs",
               "Calls of the library, run on its own instructions. Those named after a function and an\n"
               "ordering are the rows of [the ordering table]"
               "(../../../docs/verification.md#the-ordering-table)."),
    "controls": ("The controls",
                 "Plain memory, from published tables, each citing its source: they check the memory models\n"
                 "themselves."),
}
INDEX_HEAD = """# The litmus programs

<!-- The index between the markers below is written by litmus.py --index from the programs' own
     files, and checked against them by Model.LitmusIndex: edit the programs, then remake it with
     test/model/litmus.py --index test/model/litmus/README.md test/model/litmus/*.litmus test/model/controls/*.litmus -->

Every litmus program of the model check, with what it tests and, from its `expect` line, whether
its outcome (its `exists` clause, or running for ever without progress) can happen under each
memory model: `never` or `sometimes`. A model left out is one that the program says nothing about.
[The verification page](../../../docs/verification.md) describes the format, the models and the
tools that run the programs.
"""


def index(programs):
    """The index page of the programs, each with its leading comment and its
    verdicts grouped by verdict, in each section in order of name."""
    sections = {directory: [] for directory in INDEX_SECTIONS}
    for program in programs:
        directory = os.path.basename(os.path.dirname(os.path.abspath(program.path)))
        if directory not in sections:
            raise LitmusError(f"{program.path}: the index has no section for the directory '{directory}'")
        if not program.about:
            raise LitmusError(f"{program.path}: no leading comment says what the program tests")
        sections[directory].append(program)
    parts = []
    for directory, (title, introduction) in INDEX_SECTIONS.items():
        parts.append(f"## {title}\n\n{introduction}\n")
        entries = []
        for program in sorted(sections[directory], key=lambda p: p.name):
            link = f"{program.name}.litmus"
            if directory != INDEX_HOME:
                link = f"../{directory}/{link}"
            groups = []
            for verdict in VERDICTS:
                models = [f"`{m}`" for m in MODELS if program.expect.get(m) == verdict]
                if models:
                    groups.append(f"{verdict} under {', '.join(models)}")
            about = "\n".join(f"  {line}".rstrip() for line in program.about.splitlines())
            entries.append(f"- [`{program.name}`]({link}): {'; '.join(groups) or 'no model named'}.\n{about}\n")
        parts.append("\n".join(entries))
    return "\n".join(parts)


INDEX_BLOCK = "litmus index"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Writes litmus files in the flat form, or their index.")
    output = parser.add_mutually_exclusive_group(required=True)
    output.add_argument("--flat", metavar="OUTPUT")
    output.add_argument("--index", metavar="PAGE")
    parser.add_argument("--check", action="store_true", help="with --index: fail where PAGE differs from the index")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    if args.check and not args.index:
        parser.error("--check goes with --index")
    try:
        programs = [read(path) for path in sorted(args.files)]
        if args.flat:
            text = "".join(flatten(p) for p in programs)
        else:
            text = index(programs)
            page = docblock.read(args.index) if os.path.exists(args.index) else INDEX_HEAD
            if args.check:
                failure = docblock.check(args.index, INDEX_BLOCK, text)
                if failure:
                    print(f"litmus.py: {failure}\n(remake it with --index)", file=sys.stderr)
                    return 1
                print(f"{args.index}: the index of the {len(programs)} programs is theirs")
                return 0
            text = docblock.replace(page, INDEX_BLOCK, text, append=True)
    except (LitmusError, OSError, docblock.BlockError) as e:
        print(f"litmus.py: {e}", file=sys.stderr)
        return 1
    # Written whole or not at all, so that a failed run leaves no half file
    # for the next build to take as current.
    output = args.flat or args.index
    with open(output + ".new", "w") as f:
        f.write(text)
    os.replace(output + ".new", output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
