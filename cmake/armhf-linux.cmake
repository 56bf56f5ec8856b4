# SPDX-License-Identifier: MIT
# ARMv7 Linux, hard-float, with Debian's g++-arm-linux-gnueabihf, tested
# under qemu-arm.
set(ZOR_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ZOR_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
