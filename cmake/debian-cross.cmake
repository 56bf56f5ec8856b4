# SPDX-License-Identifier: MIT
# Shared by the toolchain files for Debian's cross compilers: each sets
# ZOR_TOOLCHAIN_ROW, its row of the table of processors, and
# CMAKE_SYSTEM_PROCESSOR, then includes this. The row gives the compilers'
# triple, ZOR_CROSS_TRIPLE, and where the tests run under qemu-user, its
# ZOR_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)

include(${CMAKE_CURRENT_LIST_DIR}/processor-table.cmake)
zor_json_indices(zor_rows "${zor_table}" processors)
foreach(zor_i IN LISTS zor_rows)
    string(JSON zor_key GET "${zor_table}" processors ${zor_i} key)
    if(zor_key STREQUAL ZOR_TOOLCHAIN_ROW)
        string(JSON ZOR_CROSS_TRIPLE GET "${zor_table}" processors ${zor_i} triple)
        zor_json_get(ZOR_EMULATOR "${zor_table}" processors ${zor_i} emulator)
        if(NOT ZOR_EMULATOR)
            unset(ZOR_EMULATOR)
        endif()
    endif()
endforeach()
if(NOT ZOR_CROSS_TRIPLE)
    message(FATAL_ERROR "cmake/processors.jsonc: no row ${ZOR_TOOLCHAIN_ROW} with a triple")
endif()

set(CMAKE_C_COMPILER ${ZOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZOR_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

if(NOT DEFINED ZOR_EMULATOR_LIBDIR)
    set(ZOR_EMULATOR_LIBDIR /usr/${ZOR_CROSS_TRIPLE}/lib)
endif()
set(ZOR_BINUTILS_PREFIX ${ZOR_CROSS_TRIPLE}-)
