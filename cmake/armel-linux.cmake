# SPDX-License-Identifier: MIT
# ARMv5TE Linux, soft-float (Debian's armel), with Debian's
# g++-arm-linux-gnueabi, tested under qemu-arm.
set(ZOR_TOOLCHAIN_ROW armel)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
