# SPDX-License-Identifier: MIT
# The litmus programs on the built object under each weakly ordered
# processor's own axiomatic model, with herd7; and the weakened copies, on
# which herd7 must reach the outcome that the missing ordering forbids. On
# x86-64 the same for the host's own sequences, beside SPIN's x86-TSO.
#
# herd7 is ZOR_HERD7 if set, else the one on PATH, else the one in a cache
# shared by every build tree, else built there from the herdtools7 source
# (ZOR_HERDTOOLS_SOURCE) by a target of the build, never at configure.
set(herd_machines aarch64 armhf ppc64le riscv64 mips64el mipsel armel)
if(product_build AND ((arch IN_LIST herd_machines AND ZOR_PLATFORM_DIR STREQUAL "generic") OR
                      (arch STREQUAL "x86_64" AND ZOR_PLATFORM_DIR STREQUAL "i86pc")))
    set(herdtools ${PROJECT_SOURCE_DIR}/../shared/tools/herdtools7-7.57.tar.gz)
    if(DEFINED ENV{ZOR_HERDTOOLS_SOURCE})
        set(herdtools $ENV{ZOR_HERDTOOLS_SOURCE})
    endif()
    set(ZOR_HERDTOOLS_SOURCE ${herdtools}
        CACHE FILEPATH "The herdtools7 source that herd7 is built from when none is on PATH")
    set(cache_home "$ENV{HOME}/.cache")
    if(DEFINED ENV{XDG_CACHE_HOME})
        set(cache_home "$ENV{XDG_CACHE_HOME}")
    endif()
    set(ZOR_HERD7_CACHE ${cache_home}/zor_psr CACHE PATH "Where herd7 is built once for every build tree")
    # A herd7 built by an earlier run serves even where the source is gone.
    find_program(ZOR_HERD7 herd7 HINTS ${ZOR_HERD7_CACHE}/herdtools7-7.57/bin)
    set(herd7 ${ZOR_HERD7})
    if(NOT herd7 AND EXISTS ${ZOR_HERDTOOLS_SOURCE})
        # Where build-herd7.sh puts it. Its lock lets build trees that build
        # at the same time build it once; a tree that finds it built only
        # prints the path.
        string(REGEX REPLACE "[.]tar[.]gz$" "" herdtools_name "${ZOR_HERDTOOLS_SOURCE}")
        get_filename_component(herdtools_name "${herdtools_name}" NAME)
        set(herd7 ${ZOR_HERD7_CACHE}/${herdtools_name}/bin/herd7)
        cmake_host_system_information(RESULT cores QUERY NUMBER_OF_PHYSICAL_CORES)
        add_custom_command(OUTPUT ${herd7}
                           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/build-herd7.sh ${ZOR_HERDTOOLS_SOURCE}
                                   ${ZOR_HERD7_CACHE} ${cores}
                           COMMENT "herd7: built once into ${ZOR_HERD7_CACHE} (about two minutes)"
                           VERBATIM USES_TERMINAL)
        add_custom_target(zor_herd7 ALL DEPENDS ${herd7})
    endif()

    set(model_dir ${CMAKE_CURRENT_SOURCE_DIR})
    set(litmus_dir ${model_dir}/litmus)
    set(controls ${model_dir}/controls)
    file(GLOB litmus CONFIGURE_DEPENDS ${litmus_dir}/*.litmus)
    file(GLOB control_programs CONFIGURE_DEPENDS ${controls}/*.litmus)
    set(herd ${Python3_EXECUTABLE} ${model_dir}/herd.py --machine ${arch}
             --objdump ${ZOR_BINUTILS_PREFIX}objdump)
    set(cat_aarch64 aarch64.cat)
    set(cat_armhf arm.cat)
    set(cat_armel arm.cat)
    set(cat_ppc64le ppc.cat)
    set(cat_riscv64 riscv.cat)
    set(cat_mips64el mips.cat)
    set(cat_mipsel mips.cat)
    set(cat_x86_64 x86tso-atomic.cat)
    set(test_prefix Model.Herd7.${cat_${arch}})
    add_test(NAME Model.Herd7.Translator COMMAND ${Python3_EXECUTABLE} ${model_dir}/herd-test.py)
    set_tests_properties(Model.Herd7.Translator PROPERTIES LABELS model)
    if(NOT herd7)
        add_test(NAME ${test_prefix} COMMAND ${CMAKE_COMMAND} -E echo
                 "no herd7 on PATH and no herdtools7 source at ${ZOR_HERDTOOLS_SOURCE}: skipped")
        set_tests_properties(${test_prefix} PROPERTIES LABELS model SKIP_REGULAR_EXPRESSION "skipped")
        return()
    endif()
    list(APPEND herd --herd7 ${herd7})
    # Clang lays the portable compare-and-swap loops out with jumps back into
    # them, which the first-pass translation cannot follow: their programs
    # are skipped there, saying so, and the ordering table is GCC's object.
    set(clang_generic FALSE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ZOR_PLATFORM_DIR STREQUAL "generic")
        set(clang_generic TRUE)
        list(APPEND herd --not-followed ZOR_AtomicIncrement,ZOR_AtomicDecrement,ZOR_AtomicExchangeAdd,ZOR_AtomicCmpExchange
                    --why "Clang's compare-and-swap loop jumps back into itself, which the first pass cannot follow")
    endif()

    # Every program whose expect line names this model, and the models' own
    # controls, on the real library.
    add_test(NAME ${test_prefix} COMMAND ${herd} --library $<TARGET_FILE:zor_psr> ${litmus} ${control_programs})
    set_tests_properties(${test_prefix} PROPERTIES LABELS model TIMEOUT 300)
    if(arch STREQUAL "armel")
        # Each call there carries the helpers' code expanded in place, and
        # ME2+SpinLock alone takes herd7 about a minute on a free core.
        set_tests_properties(${test_prefix} PROPERTIES TIMEOUT 900)
    endif()

    if(ZOR_PLATFORM_DIR STREQUAL "i86pc")
        # herd7's own x86tso-mixed.cat, without -optace true, lets two xchg of
        # one word each read the other's value: the control must see that, or
        # the rmw axiom of x86tso-atomic.cat is no longer needed. The axiom
        # alone must give the same verdicts; ME3 is left out there, since
        # herd7 does not finish it within the time limit without the option.
        set(swap_control ${controls}/Swap+Swap.litmus)
        add_test(NAME Model.Herd7.x86tso-mixed.cat.SplitsLockedSwap
                 COMMAND ${herd} --library $<TARGET_FILE:zor_psr> --cat x86tso-mixed.cat --herd7-options ""
                         --reachable ${swap_control})
        set(quick ${litmus})
        list(FILTER quick EXCLUDE REGEX "/ME3\\+")
        add_test(NAME ${test_prefix}.WithoutOptace
                 COMMAND ${herd} --library $<TARGET_FILE:zor_psr> --herd7-options "" ${quick} ${control_programs})
        set(x86_programs ${litmus_dir}/SB+AtomicExchange.litmus ${litmus_dir}/SB+EnterSpinLock.litmus
                         ${litmus_dir}/TryEnter+TryEnter.litmus ${litmus_dir}/ME2+SpinLock.litmus)
        add_test(NAME ${test_prefix}.CatchesUnlockedSwap
                 COMMAND ${herd} --library $<TARGET_FILE:zor_psr_with_unlocked_swap> --reachable ${x86_programs})
        set_tests_properties(Model.Herd7.x86tso-mixed.cat.SplitsLockedSwap ${test_prefix}.WithoutOptace
                             ${test_prefix}.CatchesUnlockedSwap PROPERTIES LABELS model TIMEOUT 300)
        return()
    endif()


    if(NOT clang_generic)
        zor_ordering_copies(copy_arguments)
        add_test(NAME ${test_prefix}.Orderings
                 COMMAND ${Python3_EXECUTABLE} ${model_dir}/orderings.py --machine ${arch} --column ${arch}
                         --objdump ${ZOR_BINUTILS_PREFIX}objdump --herd7 ${herd7}
                         --library $<TARGET_FILE:zor_psr> ${copy_arguments}
                         --docs ${PROJECT_SOURCE_DIR}/docs/verification.md --check)
        set_tests_properties(${test_prefix}.Orderings PROPERTIES LABELS model TIMEOUT 600)
    endif()

    # Atomicity: a plain load and store in place of the exclusive pair of the
    # swap, and of the compare-and-swap. (The plain compare-exchange stores
    # out of line, past its first return, where no first pass can reach.)
    zor_broken_copy(zor_psr_with_plain_swap ${generic}
        "swap(std::int32_t* word, std::int32_t value)" "swap(std::int32_t* word, std::int32_t value, std::int32_t old = 0)"
        "return word_ref(*word).exchange(value, std::memory_order_seq_cst)"
        "return old = word_ref(*word).load(std::memory_order_seq_cst), word_ref(*word).store(value, std::memory_order_seq_cst), old")
    zor_broken_copy(zor_psr_with_plain_compare_and_swap ${generic}
        "std::int32_t expected, std::int32_t desired)" "std::int32_t expected, std::int32_t desired, std::int32_t old = 0)"
        "word_ref(*word).compare_exchange_strong(expected, desired, std::memory_order_seq_cst)"
        "(old = word_ref(*word).load(std::memory_order_seq_cst)) == expected ? word_ref(*word).store(desired, std::memory_order_seq_cst) : void(expected = old)")
    set(catches CatchesSwapWithoutExclusivePair zor_psr_with_plain_swap "TryEnter+TryEnter ME2+SpinLock")
    # On ARMv7 and MIPS GCC lays the plain loop out in a shape that the
    # first-pass translation cannot follow (a delay slot feeding its own
    # branch, a store past the first return).
    if(arch MATCHES "^(aarch64|ppc64le|riscv64)$" AND NOT clang_generic)
        list(APPEND catches CatchesCompareAndSwapWithoutExclusivePair zor_psr_with_plain_compare_and_swap
             "NoLostUpdate+IncrementDecrement NoLostUpdate+ExchangeAdd")
    endif()
    while(catches)
        list(POP_FRONT catches name target programs)
        string(REPLACE " " ";" programs "${programs}")
        list(TRANSFORM programs PREPEND ${litmus_dir}/)
        list(TRANSFORM programs APPEND .litmus)
        add_test(NAME ${test_prefix}.${name} COMMAND ${herd} --library $<TARGET_FILE:${target}> --reachable ${programs})
        set_tests_properties(${test_prefix}.${name} PROPERTIES LABELS model TIMEOUT 300)
    endwhile()
endif()
