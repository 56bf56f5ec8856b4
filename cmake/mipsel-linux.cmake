# SPDX-License-Identifier: MIT
# 32-bit little-endian MIPS Linux (o32, MIPS32r2), with Debian's
# g++-mipsel-linux-gnu, tested under qemu-mipsel.
set(ZOR_TOOLCHAIN_ROW mipsel)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
