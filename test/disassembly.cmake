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
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv5")
    set(arch armel)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips64")
    set(arch mips64el)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
    set(arch mipsel)
endif()
if(product_build AND arch)
    add_test(NAME Disassembly.Sequences
             COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr> --counts)
endif()

# The SPARC counts in docs/platforms.md are the built object's; the control
# gives the check a copy of the page with one count changed.
if(product_build AND arch STREQUAL "sparc")
    set(platforms_page ${PROJECT_SOURCE_DIR}/docs/platforms.md)
    add_test(NAME Disassembly.CountsInDocs
             COMMAND ${check_disassembly} sparc ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr>
                     --check-docs=${platforms_page})
    add_test(NAME Disassembly.CountsInDocsCatchesAnEditedCount
             COMMAND bash -c [=[sed -E 's/^(\| `ZOR_AtomicExchange` \| )[0-9]+/\199/' "$1" > "$2" && grep -q '| 99 |' "$2" && exec "${@:3}"]=]
                     edit ${platforms_page} ${CMAKE_CURRENT_BINARY_DIR}/platforms-edited.md
                     ${check_disassembly} sparc ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr>
                     --check-docs=${CMAKE_CURRENT_BINARY_DIR}/platforms-edited.md)
    set_tests_properties(Disassembly.CountsInDocsCatchesAnEditedCount PROPERTIES
                         PASS_REGULAR_EXPRESSION "platforms-edited.md: the sparc instruction counts differ")
endif()

# The polling loop of polling-test on SPARC: ZOR_AtomicRead and
# zor::atomic_read are a plain ld on each pass, with no membar, and the data
# is loaded after the loop; the plain read's control is read once.
if(arch STREQUAL "sparc")
    set(check_poll_loop ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check-poll-loop.py ${ZOR_BINUTILS_PREFIX}objdump)
    foreach(poll IN ITEMS c cpp)
        add_test(NAME Disassembly.PollingLoop.${poll} COMMAND ${check_poll_loop} $<TARGET_FILE:polling-test-${poll}>)
    endforeach()
    add_test(NAME Disassembly.PollingLoopCatchesAPlainRead
             COMMAND ${check_poll_loop} $<TARGET_FILE:polling-test-plain> "--expect-failure=does not read the word")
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
# acquire, which no emulator on this host can tell from the real thing. On
# ARMv5 every atomic is a call to a helper that is a full barrier, and every
# fence the same call; GCC brackets every MIPS atomic with sync and writes
# every fence as sync: there acquire compiles to the same instructions, and
# the control weakens them to relaxed.
if(product_build AND ZOR_PLATFORM_DIR STREQUAL "generic")
    set(generic ${PROJECT_SOURCE_DIR}/unix/generic/sparc-atomics.h)
    zor_broken_copy(zor_psr_with_acquire_swap ${generic}
        "exchange(value, std::memory_order_seq_cst)" "exchange(value, std::memory_order_acquire)"
        "std::atomic_thread_fence(std::memory_order_seq_cst)" "std::atomic_thread_fence(std::memory_order_acquire)")
    set(weakened Acquire acquire)
    if(arch MATCHES "^(armel|mips64el|mipsel)$")
        zor_broken_copy(zor_psr_with_relaxed_swap ${generic}
            "exchange(value, std::memory_order_seq_cst)" "exchange(value, std::memory_order_relaxed)"
            "std::atomic_thread_fence(std::memory_order_seq_cst)" "std::atomic_thread_fence(std::memory_order_relaxed)")
        set(weakened Relaxed relaxed)
    endif()
    list(GET weakened 0 Order)
    list(GET weakened 1 order)
    if(arch)
        add_test(NAME Disassembly.Catches${Order}Swap
                 COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump
                         $<TARGET_FILE:zor_psr_with_${order}_swap>
                         --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
    endif()
endif()

# ARMv5's frame: the functions call libgcc's compare-and-swap and barrier
# helpers and no other, and these call the kernel's user helpers and
# nothing else. Controls: a swap written with __sync_lock_test_and_set,
# whose helper the rules do not accept, and the barrier helper's kernel
# address changed to the next helper's in the disassembly that the check
# reads.
if(product_build AND arch STREQUAL "armel")
    zor_broken_copy(zor_psr_with_test_and_set ${generic}
        "return word_ref(*word).exchange(value, std::memory_order_seq_cst)" "return __sync_lock_test_and_set(word, value)")
    add_test(NAME Disassembly.CatchesAnotherLibgccHelper
             COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump
                     $<TARGET_FILE:zor_psr_with_test_and_set>
                     --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
    add_test(NAME Disassembly.CatchesAnotherKernelHelper
             COMMAND ${check_disassembly} ${arch} ${CMAKE_CURRENT_SOURCE_DIR}/edited-objdump.sh $<TARGET_FILE:zor_psr>
                     --expect-failures=__sync_synchronize)
    set_tests_properties(Disassembly.CatchesAnotherKernelHelper PROPERTIES ENVIRONMENT
        "ZOR_OBJDUMP=${ZOR_BINUTILS_PREFIX}objdump;ZOR_EDIT=s/\\.word\\s+0xffff0fa0/.word\\t0xffff0fe0/")
endif()

# MIPS calls through the GOT: a copy whose release barrier also calls
# sched_getcpu must be caught in every function that places one, and a call
# register set from anything but the GOT (edited into the disassembly) too.
if(product_build AND arch MATCHES "^mips")
    add_test(NAME Disassembly.CatchesACallNotThroughTheGOT
             COMMAND ${check_disassembly} ${arch} ${CMAKE_CURRENT_SOURCE_DIR}/edited-objdump.sh $<TARGET_FILE:zor_psr>
                     --readelf=${ZOR_BINUTILS_PREFIX}readelf --expect-failures=ZOR_EnterSpinLock)
    set_tests_properties(Disassembly.CatchesACallNotThroughTheGOT PROPERTIES ENVIRONMENT
        "ZOR_OBJDUMP=${ZOR_BINUTILS_PREFIX}objdump;ZOR_EDIT=s/(ld|lw)\\tt9,-?[0-9]+\\(gp\\)/move\\tt9,s1/")
    zor_broken_copy(zor_psr_with_call_out ${generic}
        "std::atomic_thread_fence(std::memory_order_release)"
        "(void)::sched_getcpu(), std::atomic_thread_fence(std::memory_order_release)")
    add_test(NAME Disassembly.CatchesACallOutOfTheLibrary
             COMMAND ${check_disassembly} ${arch} ${ZOR_BINUTILS_PREFIX}objdump
                     $<TARGET_FILE:zor_psr_with_call_out>
                     --expect-failures=ZOR_AtomicExchangeAdd,ZOR_AtomicCmpExchange,ZOR_LeaveSpinLock)
endif()
