# SPDX-License-Identifier: MIT
# 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu, tested under
# qemu-riscv64.
set(ZOR_TOOLCHAIN_ROW riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
