# SPDX-License-Identifier: MIT
# The instruction sequences, read back from the library's disassembly, by
# the rules for this processor.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(check_disassembly ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check-disassembly.py)
set(arch "")
if(ZOR_PLATFORM_DIR STREQUAL "sun4u")
    set(arch sparc)
elseif(ZOR_PLATFORM_DIR STREQUAL "i86pc" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(arch x86_64)
elseif(ZOR_PLATFORM_DIR STREQUAL "i86pc")
    set(arch i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|riscv64|ppc64le|s390x)$")
    set(arch ${CMAKE_SYSTEM_PROCESSOR})
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
    set(arch armhf)
endif()
if(product_build AND arch)
    add_test(NAME Disassembly.Sequences
             COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr> --counts)
endif()

# Builds the library again from a platform header with each text FROM
# replaced by its TO: a copy with an ordering taken out, on which the checks
# of the instructions and the model check are shown to fail.
function(zor_broken_copy target header)  # FROM TO [FROM TO ...]
    file(READ ${header} sequences)
    set(replacements ${ARGN})
    while(replacements)
        list(POP_FRONT replacements from to)
        string(FIND "${sequences}" "${from}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "cannot find ${from} in ${header}")
        endif()
        string(REPLACE "${from}" "${to}" sequences "${sequences}")
    endwhile()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}/sparc-atomics.h "${sequences}")
    zor_psr_library(${target} ${CMAKE_CURRENT_BINARY_DIR}/${target})
endfunction()

# The disassembly check must catch a missing barrier: build the library again
# with one barrier emptied out, and expect the check to name the functions
# that lost it.
if(product_build AND ZOR_PLATFORM_DIR STREQUAL "sun4u")
    set(sun4u ${PROJECT_SOURCE_DIR}/unix/sun4u/sparc-atomics.h)
    zor_broken_copy(zor_psr_without_release_barrier ${sun4u} [["membar #LoadStore|#StoreStore"]] [[""]])
    zor_broken_copy(zor_psr_without_store_completion_barrier ${sun4u} [["membar #StoreLoad|#StoreStore"]] [[""]])
    foreach(barrier IN ITEMS Release StoreCompletion)
        if(barrier STREQUAL "Release")
            set(lib zor_psr_without_release_barrier)
            set(expect "ZOR_LeaveSpinLock: the release barrier must precede the store")
        else()
            set(lib zor_psr_without_store_completion_barrier)
            set(expect "ZOR_AtomicExchange: needs exactly one barrier")
        endif()
        add_test(NAME Disassembly.CatchesMissing${barrier}Barrier
                 COMMAND ${check_disassembly} sparc ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>)
        set_tests_properties(Disassembly.CatchesMissing${barrier}Barrier PROPERTIES
                             PASS_REGULAR_EXPRESSION "${expect}" FAIL_REGULAR_EXPRESSION "are as required")
    endforeach()
endif()

# The x86 control: a swap made of a plain load and a plain store.
if(product_build AND arch MATCHES "^(x86_64|i386)$")
    # (No text here may hold a semicolon: the pairs travel as a CMake list.)
    zor_broken_copy(zor_psr_with_unlocked_swap ${PROJECT_SOURCE_DIR}/unix/i86pc/sparc-atomics.h
        [["xchgl %0, %1"]] [["movl %1, %%ecx\n\tmovl %0, %1\n\tmovl %%ecx, %0"]]
        [=[: "+r"(value), "+m"(*word)
                         :
                         : "memory"]=]
        [=[: "+r"(value), "+m"(*word)
                         :
                         : "memory", "ecx"]=])
    add_test(NAME Disassembly.CatchesUnlockedSwap
             COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump
                     $<TARGET_FILE:zor_psr_with_unlocked_swap>
                     --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
endif()

# The portable control: the swap and the store-completion fence weakened to
# acquire, which no emulator on this host can tell from the real thing.
if(product_build AND ZOR_PLATFORM_DIR STREQUAL "generic")
    zor_broken_copy(zor_psr_with_acquire_swap ${PROJECT_SOURCE_DIR}/unix/generic/sparc-atomics.h
        "exchange(value, std::memory_order_seq_cst)" "exchange(value, std::memory_order_acquire)"
        "std::atomic_thread_fence(std::memory_order_seq_cst)" "std::atomic_thread_fence(std::memory_order_acquire)")
    if(arch)
        add_test(NAME Disassembly.CatchesAcquireSwap
                 COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump
                         $<TARGET_FILE:zor_psr_with_acquire_swap>
                         --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
    endif()
endif()
