# SPDX-License-Identifier: MIT
# 64-bit little-endian MIPS Linux (n64), with Debian's
# g++-mips64el-linux-gnuabi64, tested under qemu-mips64el. Its loader lies in
# lib64 and its C library in lib.
set(ZOR_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(ZOR_EMULATOR qemu-mips64el)
set(ZOR_EMULATOR_LIB64DIR /usr/${ZOR_CROSS_TRIPLE}/lib64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
