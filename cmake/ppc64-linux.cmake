# SPDX-License-Identifier: MIT
# 64-bit big-endian POWER Linux (the ELFv1 ABI) with Debian's
# g++-powerpc64-linux-gnu, tested under qemu-ppc64.
set(ZOR_TOOLCHAIN_ROW ppc64)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
