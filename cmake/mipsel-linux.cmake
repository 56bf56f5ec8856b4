# SPDX-License-Identifier: MIT
# 32-bit little-endian MIPS Linux (o32, MIPS32r2), with Debian's
# g++-mipsel-linux-gnu, tested under qemu-mipsel.
set(ZOR_CROSS_TRIPLE mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(ZOR_EMULATOR qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
