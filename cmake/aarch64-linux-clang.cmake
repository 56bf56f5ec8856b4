# SPDX-License-Identifier: MIT
# aarch64 Linux with Clang, against the sysroot and libraries of Debian's
# g++-aarch64-linux-gnu, tested under qemu-aarch64.
set(ZOR_TOOLCHAIN_ROW aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZOR_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZOR_CROSS_TRIPLE})
