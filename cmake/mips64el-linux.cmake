# SPDX-License-Identifier: MIT
# 64-bit little-endian MIPS Linux (n64), with Debian's
# g++-mips64el-linux-gnuabi64, tested under qemu-mips64el. Its loader lies in
# lib64 and its C library in lib.
set(ZOR_TOOLCHAIN_ROW mips64el)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(ZOR_EMULATOR_LIB64DIR /usr/${ZOR_CROSS_TRIPLE}/lib64)
