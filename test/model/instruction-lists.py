#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The instructions that each translator knows, read from its own tables:
translate.py's rules per machine for SPIN, herd_translate.py's per
processor for herd7. --write-docs writes them between PAGE's "<!-- NAME
instructions: begin -->" and "... end -->" markers (NAME spin, herd7);
--check-docs fails where the page differs from them.

usage: instruction-lists.py (--write-docs=PAGE | --check-docs=PAGE | --print)
"""
import os
import sys

import docblock
import herd_translate
from herd_translate import CALL, DROP, FRAME, RETURN, Branch
import translate


def code(names):
    return ", ".join(f"`{n}`" for n in names)


def grouped(pairs):
    """[(group, name)] as {group: [name]}, each in the order first seen."""
    groups = {}
    for group, name in pairs:
        groups.setdefault(group, [])
        if name not in groups[group]:
            groups[group].append(name)
    return groups


def spin_list():
    lines = []
    for key, machine in translate.MACHINES.items():
        # One group per rule, named after its method.
        pairs = [(rule.__name__.strip("_"), name) for family, rule in machine.RULES.items()
                 for name in machine.FAMILIES.get(family, [family])]
        groups = "; ".join(f"*{rule}* {code(names)}" for rule, names in grouped(pairs).items())
        lines.append(f"- `{key}` (`{type(machine).__name__}`): {groups}")
    return lines


def herd_item(mnemonic, action):
    """The group of what the table does with the mnemonic, and how it is written there."""
    item = f"`{mnemonic}`"
    if isinstance(action, Branch):
        return "branches", item if action.name == mnemonic else f"{item} as `{action.name}`"
    if action in (DROP, RETURN, FRAME, CALL):
        return {DROP: "left out", RETURN: "the return", FRAME: "left out as frame code",
                CALL: "the call of sched_yield"}[action], item
    if isinstance(action, str):
        return "kept", item if action == mnemonic else f"{item} as `{action}`"
    return f"rewritten by *{action.__qualname__.split('.<locals>')[0].split('.')[-1]}*", item


def herd_list():
    # One item per rule class and cat: the rows that share both, together.
    presets = grouped(((cls.__bases__[0], cls.cat), key) for key, cls in herd_translate.PROCESSORS.items())
    lines = []
    for (cls, _), keys in presets.items():
        processor = herd_translate.PROCESSORS[keys[0]]()
        pairs = [herd_item(m, a) for m, a in processor.table.items()]
        pairs += [("the word read tested for 0", f"`{m}`") for m in processor.zero_tests]
        groups = [f"{group}: {', '.join(items)}" for group, items in grouped(pairs).items()]
        if hasattr(cls, "LIBGCC"):
            groups.append(f"calls expanded in place: {code(cls.LIBGCC)}")
            groups.append("kernel helpers by their contract: " +
                          ", ".join(f"`{name}` ({address:#x})" for address, (name, _) in cls.KERNEL.items()))
        lines.append(f"- {cls.__name__} ({code(keys)}, `{os.path.basename(processor.cat)}`): " + "; ".join(groups))
    return lines


LISTS = {"spin": spin_list, "herd7": herd_list}


def in_docs(path, write):
    """Each list between its markers: written, or compared. Returns the failures."""
    failures = []
    for name, make in LISTS.items():
        block, listing = f"{name} instructions", "\n".join(make())
        if write:
            if docblock.write(path, block, listing):
                print(f"{path}: wrote the {name} translator's instructions")
        elif failure := docblock.check(path, block, listing):
            failures.append(failure)
    return failures


def main():
    option = sys.argv[1] if len(sys.argv) == 2 else ""
    if option == "--print":
        for make in LISTS.values():
            print("\n".join(make()))
        return 0
    if not option.startswith(("--write-docs=", "--check-docs=")):
        print(__doc__)
        return 2
    flag, path = option.split("=", 1)
    failures = in_docs(path, flag == "--write-docs")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"{path}: the translators' instruction lists are their tables'")
    return 0


if __name__ == "__main__":
    sys.exit(main())
