# SPDX-License-Identifier: MIT
# The instruction sequences, read back from the library's disassembly, by
# the rules for this processor.
set(check_disassembly ${ZOR_ROOM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/check-disassembly.py)
set(rules ${ZOR_DISASSEMBLY_RULES})
if(product_build AND rules)
    add_test(NAME Disassembly.Sequences
             COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr> --counts)
endif()

# The SPARC counts in docs/platforms.md are the built object's; the control
# gives the check a copy of the page with one count changed.
if(product_build AND rules STREQUAL "sparc")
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
# is loaded after the loop; the plain read's control is read once. The
# publisher's ZOR_AtomicWrite and zor::atomic_write are a plain st with no
# membar, below the data's store; its controls store the data after the
# flag, and write the flag with a sequentially consistent store.
if(rules MATCHES "^sparc")
    set(check_poll_loop ${ZOR_ROOM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/check-poll-loop.py ${ZOR_BINUTILS_PREFIX}objdump)
    foreach(poll IN ITEMS c cpp)
        add_test(NAME Disassembly.PollingLoop.${poll} COMMAND ${check_poll_loop} $<TARGET_FILE:polling-test-${poll}>)
        add_test(NAME Disassembly.PublishingWrite.${poll}
                 COMMAND ${check_poll_loop} $<TARGET_FILE:polling-test-write-${poll}> --write)
    endforeach()
    add_test(NAME Disassembly.PollingLoopCatchesAPlainRead
             COMMAND ${check_poll_loop} $<TARGET_FILE:polling-test-plain> "--expect-failure=does not read the word")
    foreach(control IN ITEMS "DataAfterFlag:ZOR_TEST_DATA_AFTER_FLAG:the data is stored after the flag"
                             "SequentialWrite:ZOR_TEST_SEQ_CST_WRITE:a membar in the publishing function")
        string(REPLACE ":" ";" parts "${control}")
        list(GET parts 0 name)
        list(GET parts 1 definition)
        list(GET parts 2 failure)
        zor_polling_program(write-control-${name} c ZOR_TEST_PUBLISH_WITH_WRITE ${definition})
        add_test(NAME Disassembly.PublishingWriteCatches${name}
                 COMMAND ${check_poll_loop} $<TARGET_FILE:polling-test-write-control-${name}> --write
                         "--expect-failure=${failure}")
    endforeach()
endif()

# The disassembly check must catch a missing barrier: build the library again
# with one barrier emptied out, and expect the check to name the functions
# that lost it.
if(product_build AND rules MATCHES "^sparc")
    foreach(barrier IN ITEMS Release StoreCompletion)
        if(barrier STREQUAL "Release")
            zor_copy(lib without_release_barrier)
            set(expect "ZOR_LeaveSpinLock: the release barrier must precede the store")
        else()
            zor_copy(lib without_store_completion_barrier)
            set(expect "ZOR_AtomicExchange: needs exactly one barrier")
        endif()
        add_test(NAME Disassembly.CatchesMissing${barrier}Barrier
                 COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>)
        set_tests_properties(Disassembly.CatchesMissing${barrier}Barrier PROPERTIES
                             PASS_REGULAR_EXPRESSION "${expect}" FAIL_REGULAR_EXPRESSION "are as required")
    endforeach()
endif()

# The x86 control: a swap made of a plain load and a plain store.
if(product_build AND ZOR_PLATFORM_DIR STREQUAL "i86pc" AND rules)
    zor_copy(lib with_unlocked_swap)
    add_test(NAME Disassembly.CatchesUnlockedSwap
             COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>
                     --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
endif()

# The portable control: the swap and the store-completion fence weakened to
# acquire (or where acquire compiles as sequentially consistent, to relaxed:
# the processor's row says which).
if(product_build AND ZOR_PLATFORM_DIR STREQUAL "generic" AND rules)
    foreach(Order IN ITEMS Acquire Relaxed)
        string(TOLOWER ${Order} order)
        if(with_${order}_swap IN_LIST ZOR_COPIES)
            zor_copy(lib with_${order}_swap)
            add_test(NAME Disassembly.Catches${Order}Swap
                     COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>
                             --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
        endif()
    endforeach()
endif()

# ARMv5's frame: the functions call libgcc's compare-and-swap and barrier
# helpers and no other, and these call the kernel's user helpers and
# nothing else. Controls: a swap written with __sync_lock_test_and_set,
# whose helper the rules do not accept, and the barrier helper's kernel
# address changed to the next helper's in the disassembly that the check
# reads.
if(product_build AND rules STREQUAL "armel")
    zor_copy(lib with_test_and_set)
    add_test(NAME Disassembly.CatchesAnotherLibgccHelper
             COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>
                     --expect-failures=ZOR_AtomicExchange,ZOR_EnterSpinLock,ZOR_TryEnterSpinLock)
    add_test(NAME Disassembly.CatchesAnotherKernelHelper
             COMMAND ${check_disassembly} ${rules} ${CMAKE_CURRENT_SOURCE_DIR}/edited-objdump.sh $<TARGET_FILE:zor_psr>
                     --expect-failures=__sync_synchronize)
    set_tests_properties(Disassembly.CatchesAnotherKernelHelper PROPERTIES ENVIRONMENT
        "ZOR_OBJDUMP=${ZOR_BINUTILS_PREFIX}objdump;ZOR_EDIT=s/\\.word\\s+0xffff0fa0/.word\\t0xffff0fe0/")
endif()

# MIPS calls through the GOT: a copy whose release barrier also calls
# sched_getcpu must be caught in every function that places one, and a call
# register set from anything but the GOT (edited into the disassembly) too.
if(product_build AND rules MATCHES "^mips")
    add_test(NAME Disassembly.CatchesACallNotThroughTheGOT
             COMMAND ${check_disassembly} ${rules} ${CMAKE_CURRENT_SOURCE_DIR}/edited-objdump.sh $<TARGET_FILE:zor_psr>
                     --readelf=${ZOR_BINUTILS_PREFIX}readelf --expect-failures=ZOR_EnterSpinLock)
    set_tests_properties(Disassembly.CatchesACallNotThroughTheGOT PROPERTIES ENVIRONMENT
        "ZOR_OBJDUMP=${ZOR_BINUTILS_PREFIX}objdump;ZOR_EDIT=s/(ld|lw)\\tt9,-?[0-9]+\\(gp\\)/move\\tt9,s1/")
    zor_copy(lib with_call_out)
    add_test(NAME Disassembly.CatchesACallOutOfTheLibrary
             COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>
                     --expect-failures=ZOR_AtomicExchangeAdd,ZOR_AtomicCmpExchange,ZOR_LeaveSpinLock)
endif()
