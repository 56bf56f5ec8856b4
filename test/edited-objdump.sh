#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# objdump, with its output edited by the sed script in ZOR_EDIT: a broken
# disassembly for a check's control, where no compiler would write one.
# usage: ZOR_OBJDUMP=OBJDUMP ZOR_EDIT=SCRIPT edited-objdump.sh OBJDUMP-ARGS...
set -euo pipefail
"$ZOR_OBJDUMP" "$@" | sed -E "$ZOR_EDIT"
