# SPDX-License-Identifier: MIT
# ARMv7 Linux, hard-float, with Debian's g++-arm-linux-gnueabihf, tested
# under qemu-arm.
set(ZOR_TOOLCHAIN_ROW armhf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
