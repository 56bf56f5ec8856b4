# SPDX-License-Identifier: MIT
# 64-bit SPARC V9 Linux, with Debian's sparc64-linux-gnu cross compilers
# (their default -m64), tested under qemu-sparc64. Its loader lies in lib64
# and its C library in lib.
set(ZOR_TOOLCHAIN_ROW sparc64)
set(CMAKE_SYSTEM_PROCESSOR sparc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(ZOR_EMULATOR_LIB64DIR /usr/${ZOR_CROSS_TRIPLE}/lib64)
