# SPDX-License-Identifier: MIT
"""The table of processors, cmake/processors.jsonc: what each processor of
the suite is, and the memory models that its rows name. The build reads the
same file (cmake/processors.cmake)."""
import json
import os
import re

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "processors.jsonc")


def _read():
    with open(TABLE) as f:
        text = re.sub(r"(?m)^[ ]*//.*\n", "", f.read())
    return json.loads(text)


_TABLE = _read()
# Every model that an expect line may name, in the table's order.
MODELS = _TABLE["models"]
# Every row, by its key, in the table's order.
ROWS = {row["key"]: row for row in _TABLE["processors"]}


def parts():
    """Each build's part of a row, in the table's order: (column, part, row),
    the part the row itself for its own sequences, or its "portable" part."""
    for row in ROWS.values():
        yield row["key"], row, row
        if "portable" in row:
            yield row["portable"]["column"], row["portable"], row


def part(column):
    """The part of a row that the ordering column names."""
    for key, found, row in parts():
        if key == column:
            return found, row
    raise KeyError(f"cmake/processors.jsonc has no processor or portable column {column}")


def row(key):
    if key not in ROWS:
        raise KeyError(f"cmake/processors.jsonc has no processor {key}")
    return ROWS[key]


def rules(key):
    """The instruction-rule key of the row KEY: its machine classes' key."""
    return row(key)["rules"]


def spin_models(key):
    return tuple(row(key).get("spin", ()))


def herd7_model(key):
    """(cat, model key) of herd7 on the row's object, or None."""
    herd7 = row(key).get("herd7")
    return (herd7["cat"], herd7["model"]) if herd7 else None
