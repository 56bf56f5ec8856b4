# SPDX-License-Identifier: MIT
# 32-bit SPARC V8+ Linux: SPARC V9 instructions in the 32-bit interface, with
# Debian's sparc64-linux-gnu cross compilers (g++-multilib-sparc64-linux-gnu),
# tested under qemu-sparc32plus.
set(ZOR_TOOLCHAIN_ROW sparc)
set(CMAKE_SYSTEM_PROCESSOR sparc)
set(CMAKE_C_FLAGS_INIT "-m32 -mcpu=v9")
set(CMAKE_CXX_FLAGS_INIT "-m32 -mcpu=v9")
set(ZOR_EMULATOR_LIBDIR /usr/sparc64-linux-gnu/lib32)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
