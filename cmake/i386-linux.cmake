# SPDX-License-Identifier: MIT
# 32-bit x86 Linux with Debian's g++-i686-linux-gnu. The tests run natively
# on an x86-64 processor, through the loader of the i686 C library beside
# the cross compiler (the host need not have 32-bit libraries installed).
set(ZOR_TOOLCHAIN_ROW i386)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
# Runs on real hardware: the ordering controls can show what it reorders.
set(ZOR_NATIVE_TESTS ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
