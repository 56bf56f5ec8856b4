# SPDX-License-Identifier: MIT
# The interface's types against a stored baseline, one for each word size
# that the suite builds with GCC: the symbols file checks names only, and a
# type that changes size under an unchanged name passes it. abidw reads the
# types from the debugging information, so the check reads a copy of the
# library built with -g (the same sources, flags and soname) beside the
# build's own. A copy with ZOR_Bool as long in its header must fail.
if(product_build AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND ZOR_DISASSEMBLY_RULES
   AND EXISTS ${PROJECT_SOURCE_DIR}/abi/zor_psr-${ZOR_PROCESSOR}.abi)
    find_program(ZOR_ABIDW abidw REQUIRED)
    find_program(ZOR_ABIDIFF abidiff REQUIRED)
    function(zor_abi_copy target)  # [FROM TO ...] in the public header
        if(ARGN)
            zor_psr_copy(${target} ${PROJECT_SOURCE_DIR}/public/zor-psr.h ${ARGN})
        else()
            zor_psr_library(${target} ${PROJECT_SOURCE_DIR}/unix/${ZOR_PLATFORM_DIR})
        endif()
        target_compile_options(${target} PRIVATE -g)
        set_target_properties(${target} PROPERTIES OUTPUT_NAME zor_psr
                              LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target})
    endfunction()
    zor_abi_copy(zor_psr_with_debug_info)
    zor_abi_copy(zor_psr_with_long_bool "typedef int ZOR_Bool;" "typedef long ZOR_Bool;")

    set(abi_baseline ${PROJECT_SOURCE_DIR}/abi/zor_psr-${ZOR_PROCESSOR}.abi)
    set(check_abi bash ${CMAKE_CURRENT_SOURCE_DIR}/check-abi.sh ${ZOR_ABIDIFF} ${abi_baseline})
    add_test(NAME ABI.MatchesTheBaseline
             COMMAND ${check_abi} $<TARGET_FILE:zor_psr_with_debug_info> ${PROJECT_SOURCE_DIR}/public)
    add_test(NAME ABI.CatchesALongBool
             COMMAND ${check_abi} $<TARGET_FILE:zor_psr_with_long_bool> ${PROJECT_BINARY_DIR}/copies/zor_psr_with_long_bool
                     --expect-change "ZOR_TryEnterSpinLock")
    # On a deliberate change of the interface: cmake --build build/NAME --target abi-baseline
    add_custom_target(abi-baseline
        COMMAND ${ZOR_ABIDW} --headers-dir ${PROJECT_SOURCE_DIR}/public --no-corpus-path --no-comp-dir-path
                --short-locs --out-file ${abi_baseline} $<TARGET_FILE:zor_psr_with_debug_info>
        DEPENDS zor_psr_with_debug_info VERBATIM
        COMMENT "Writing abi/zor_psr-${ZOR_PROCESSOR}.abi")
endif()
