# 32-bit SPARC V8+ Linux: SPARC V9 instructions in the 32-bit interface, with
# Debian's sparc64-linux-gnu cross compilers (g++-multilib-sparc64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc)

set(CMAKE_C_COMPILER sparc64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER sparc64-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-m32 -mcpu=v9")
set(CMAKE_CXX_FLAGS_INIT "-m32 -mcpu=v9")

set(CMAKE_FIND_ROOT_PATH /usr/sparc64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(ZOR_EMULATOR qemu-sparc32plus)
set(ZOR_EMULATOR_LIBDIR /usr/sparc64-linux-gnu/lib32)
set(ZOR_BINUTILS_PREFIX sparc64-linux-gnu-)
