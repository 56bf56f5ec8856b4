# SPDX-License-Identifier: MIT
# 64-bit IBM Z Linux (big-endian) with Debian's g++-s390x-linux-gnu, tested
# under qemu-s390x.
set(ZOR_TOOLCHAIN_ROW s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
