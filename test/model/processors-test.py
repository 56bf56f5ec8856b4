# SPDX-License-Identifier: MIT
"""The table of processors against the tools that read it: every row's rule
key has the instruction rules of each tool that its row uses, and every model
and copy that a row names is one the suite has."""
import importlib
import os
import unittest

import herd_translate
import litmus
import processors
import translate
import weaken

HERE = os.path.dirname(os.path.abspath(__file__))
disassembly_check = importlib.import_module("check-disassembly")
DISASSEMBLY = disassembly_check.RULES


def problems(table):
    """What is wrong with the rows of TABLE, one line each."""
    found = []
    for key, row in table.items():
        rules = row["rules"]
        if rules not in DISASSEMBLY:
            found.append(f"{key}: check-disassembly.py has no rules {rules}")
        if rules not in weaken.ISAS:
            found.append(f"{key}: weaken.py has no instruction set {rules}")
        for part in (row, row.get("portable", {})):
            for model in part.get("spin", ()):
                if model not in processors.MODELS:
                    found.append(f"{key}: no model {model}")
        if row.get("spin") and rules not in translate.RULES:
            found.append(f"{key}: the SPIN translator has no rules {rules}")
        if "herd7" in row:
            if rules not in herd_translate.RULES:
                found.append(f"{key}: the herd7 translator has no rules {rules}")
            if row["herd7"]["model"] not in processors.MODELS:
                found.append(f"{key}: no model {row['herd7']['model']}")
        for part in (row, row.get("portable", {})):
            for entry in part.get("model_copies", []) + part.get("herd7_copies", []):
                if entry[1] not in part.get("copies", {}):
                    found.append(f"{key}: {entry[0]} runs the copy {entry[1]}, which the row does not list")
                for program in entry[4:] if entry in part.get("model_copies", []) else entry[2:]:
                    if not os.path.exists(os.path.join(HERE, "litmus", program + ".litmus")):
                        found.append(f"{key}: {entry[0]}: no program {program}")
    return found


class ProcessorTable(unittest.TestCase):
    def test_every_row_is_known_to_its_tools(self):
        self.assertEqual(problems(processors.ROWS), [])

    def test_a_row_that_a_tool_does_not_know_is_named(self):
        row = dict(processors.ROWS["aarch64"], key="vax", rules="vax", spin=["vaxmm"])
        row["herd7_copies"] = [["CatchesSwapWithoutExclusivePair", "with_plain_swap", "NoSuchProgram"]]
        found = problems({"vax": row})
        for line in ("vax: check-disassembly.py has no rules vax", "vax: weaken.py has no instruction set vax",
                     "vax: no model vaxmm", "vax: the SPIN translator has no rules vax",
                     "vax: the herd7 translator has no rules vax",
                     "vax: CatchesSwapWithoutExclusivePair: no program NoSuchProgram"):
            self.assertIn(line, found)

    def test_the_models_of_the_expect_lines_are_the_tables(self):
        self.assertEqual(litmus.MODELS, tuple(processors.MODELS))
        self.assertEqual(set(translate.MACHINES), {k for k, r in processors.ROWS.items() if r.get("spin")})
        self.assertEqual(translate.MACHINES["sparc"].models, ("tso", "pso"))
        self.assertTrue(herd_translate.PROCESSORS["mipsel"].cat.endswith("mips.cat"))
        self.assertTrue(os.path.isabs(herd_translate.PROCESSORS["x86_64"].cat))


if __name__ == "__main__":
    unittest.main()
