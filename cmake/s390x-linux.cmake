# SPDX-License-Identifier: MIT
# 64-bit IBM Z Linux (big-endian) with Debian's g++-s390x-linux-gnu, tested
# under qemu-s390x.
set(ZOR_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZOR_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
