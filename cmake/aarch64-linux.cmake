# SPDX-License-Identifier: MIT
# aarch64 Linux with Debian's g++-aarch64-linux-gnu, tested under qemu-aarch64.
set(ZOR_TOOLCHAIN_ROW aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
