# SPDX-License-Identifier: MIT
# 64-bit little-endian POWER Linux with Debian's g++-powerpc64le-linux-gnu,
# tested under qemu-ppc64le.
set(ZOR_TOOLCHAIN_ROW ppc64le)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
