# SPDX-License-Identifier: MIT
# The processors that the test suite claims, one row each; every file of the
# build and of the suite asks this table, and nothing else, what a processor
# is. Adding a processor is a row here, a toolchain file in cmake/ and its
# presets in CMakePresets.json (and, for a rule key that the Python tools do
# not know yet, its tables of rules there).
#
# A row: the instruction-rule key (check-disassembly.py's and the
# translators' machine name), how CMake recognises the processor, its
# platform directory, its model of the object (SPIN's memory models, as the
# litmus files' expect lines name them, or a herd7 cat), its key for the runs
# on hardware (the litmus files' verdicts that ordering-test holds it to:
# Linux runs SPARC in TSO, z/Architecture has its own, the others are
# herd7's model names), and its weakened copies (defined in
# test/copies.cmake), each with the tests that must run it. "orderings" is
# the ordering table's copies of its sequences. PORTABLE_SPIN and
# PORTABLE_COPIES are the model and copies for the portable sequences
# (ZOR_PLATFORM=generic) on a processor that has sequences of its own, whose
# disassembly check reads its own sequences only; without them, the suite
# checks no instructions there.
#
# Included after project(): sets ZOR_PROCESSOR (the row's key, empty for a
# processor with no row), ZOR_PLATFORM_DIR, ZOR_HARDWARE_MODEL, and for the
# sequences built: ZOR_DISASSEMBLY_RULES, ZOR_SPIN_MODELS, ZOR_HERD7_CAT,
# ZOR_ORDERING_COLUMN, and ZOR_COPIES with ZOR_COPY_<copy>_TESTS.
function(zor_processor key)
    cmake_parse_arguments(PARSE_ARGV 1 row "" "SYSTEM_PROCESSOR;POINTER;DIRECTORY;HARDWARE;SPIN;HERD7;PORTABLE_SPIN"
                          "COPIES;PORTABLE_COPIES")
    if(ZOR_PROCESSOR OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "${row_SYSTEM_PROCESSOR}"
       OR NOT CMAKE_SIZEOF_VOID_P EQUAL row_POINTER)
        return()
    endif()
    set(ZOR_PROCESSOR ${key} PARENT_SCOPE)
    set(ZOR_HARDWARE_MODEL ${row_HARDWARE} PARENT_SCOPE)
    set(directory ${row_DIRECTORY})
    if(NOT ZOR_PLATFORM STREQUAL "auto")
        set(directory ${ZOR_PLATFORM})
    endif()
    set(ZOR_PLATFORM_DIR ${directory} PARENT_SCOPE)
    set(copies)
    if(directory STREQUAL row_DIRECTORY)
        set(ZOR_DISASSEMBLY_RULES ${key} PARENT_SCOPE)
        set(ZOR_SPIN_MODELS ${row_SPIN} PARENT_SCOPE)
        set(ZOR_HERD7_CAT ${row_HERD7} PARENT_SCOPE)
        set(ZOR_ORDERING_COLUMN ${key} PARENT_SCOPE)
        set(copies ${row_COPIES})
    elseif(directory STREQUAL "generic" AND row_PORTABLE_SPIN)
        set(ZOR_SPIN_MODELS ${row_PORTABLE_SPIN} PARENT_SCOPE)
        set(ZOR_ORDERING_COLUMN generic PARENT_SCOPE)
        set(copies ${row_PORTABLE_COPIES})
    endif()
    set(names)
    while(copies)
        list(POP_FRONT copies copy tests)
        list(APPEND names ${copy})
        separate_arguments(tests UNIX_COMMAND "${tests}")
        set(ZOR_COPY_${copy}_TESTS ${tests} PARENT_SCOPE)
    endwhile()
    set(ZOR_COPIES ${names} PARENT_SCOPE)
endfunction()

foreach(fact IN ITEMS PROCESSOR HARDWARE_MODEL DISASSEMBLY_RULES SPIN_MODELS HERD7_CAT ORDERING_COLUMN COPIES)
    set(ZOR_${fact} "")
endforeach()

zor_processor(sparc SYSTEM_PROCESSOR "^sparc" POINTER 4 DIRECTORY sun4u HARDWARE tso SPIN "(tso|pso)"
    COPIES without_release_barrier "Disassembly.CatchesMissingReleaseBarrier Model.SPARC-PSO.CatchesMissingReleaseBarrier
                                    Model.SPARC-TSO.MissingReleaseBarrierStillOrdered"
           without_store_completion_barrier "Disassembly.CatchesMissingStoreCompletionBarrier
                                             Model.SPARC-TSO.CatchesMissingStoreCompletionBarrier"
           orderings Model.Orderings)
zor_processor(sparc64 SYSTEM_PROCESSOR "^sparc" POINTER 8 DIRECTORY sun4u HARDWARE tso SPIN "(tso|pso)"
    COPIES without_release_barrier "Disassembly.CatchesMissingReleaseBarrier Model.SPARC-PSO.CatchesMissingReleaseBarrier
                                    Model.SPARC-TSO.MissingReleaseBarrierStillOrdered"
           without_store_completion_barrier "Disassembly.CatchesMissingStoreCompletionBarrier
                                             Model.SPARC-TSO.CatchesMissingStoreCompletionBarrier"
           orderings Model.Orderings)
zor_processor(x86_64 SYSTEM_PROCESSOR "^(x86_64|AMD64|amd64)$" POINTER 8 DIRECTORY i86pc HARDWARE x86-tso
    SPIN x86-tso HERD7 x86tso-atomic.cat
    COPIES with_unlocked_swap "Disassembly.CatchesUnlockedSwap Model.X86-TSO.CatchesUnlockedSwap
                               Model.Herd7.x86tso-atomic.cat.CatchesUnlockedSwap"
           orderings "Model.Orderings Model.OrderingsInDocsCatchesAnEditedCell"
    PORTABLE_SPIN x86-tso
    PORTABLE_COPIES with_plain_swap Model.X86-TSO.CatchesSwapNotAtomic
                    with_acquire_swap Model.X86-TSO.SwapWithoutFenceStillOrdered
                    orderings Model.Orderings)
zor_processor(i386 SYSTEM_PROCESSOR "^(i[3-6]86|x86)$" POINTER 4 DIRECTORY i86pc HARDWARE x86-tso SPIN x86-tso
    COPIES with_unlocked_swap "Disassembly.CatchesUnlockedSwap Model.X86-TSO.CatchesUnlockedSwap"
           orderings Model.Orderings)
# The portable sequences from here on. On ARMv5 every atomic is a call to a
# helper that is a full barrier, and every fence the same call; GCC brackets
# every MIPS atomic with sync and writes every fence as sync: there acquire
# compiles to the same instructions as sequentially consistent, and the
# disassembly's control is a relaxed swap instead of an acquire one. On
# ARMv7 and MIPS GCC lays the plain compare-and-swap loop out in a shape that
# the herd7 translation's first pass cannot follow (a delay slot feeding its
# own branch, a store past the first return): they have no such copy.
zor_processor(s390x SYSTEM_PROCESSOR "^s390x$" POINTER 8 DIRECTORY generic HARDWARE zarch SPIN zarch
    COPIES with_acquire_swap "Disassembly.CatchesAcquireSwap Model.ZARCH.SwapWithoutFenceStillOrdered"
           with_plain_swap Model.ZARCH.CatchesSwapNotAtomic
           orderings Model.Orderings)
zor_processor(aarch64 SYSTEM_PROCESSOR "^(aarch64|arm64)$" POINTER 8 DIRECTORY generic HARDWARE aarch64
    HERD7 aarch64.cat
    COPIES with_acquire_swap Disassembly.CatchesAcquireSwap
           with_plain_swap Model.Herd7.aarch64.cat.CatchesSwapWithoutExclusivePair
           with_plain_compare_and_swap Model.Herd7.aarch64.cat.CatchesCompareAndSwapWithoutExclusivePair
           orderings Model.Herd7.aarch64.cat.Orderings)
zor_processor(armhf SYSTEM_PROCESSOR "^armv7" POINTER 4 DIRECTORY generic HARDWARE arm HERD7 arm.cat
    COPIES with_acquire_swap Disassembly.CatchesAcquireSwap
           with_plain_swap Model.Herd7.arm.cat.CatchesSwapWithoutExclusivePair
           orderings Model.Herd7.arm.cat.Orderings)
zor_processor(armel SYSTEM_PROCESSOR "^armv5" POINTER 4 DIRECTORY generic HARDWARE arm HERD7 arm.cat
    COPIES with_relaxed_swap Disassembly.CatchesRelaxedSwap
           with_test_and_set Disassembly.CatchesAnotherLibgccHelper
           with_plain_swap Model.Herd7.arm.cat.CatchesSwapWithoutExclusivePair
           orderings Model.Herd7.arm.cat.Orderings)
zor_processor(ppc64le SYSTEM_PROCESSOR "^ppc64le$" POINTER 8 DIRECTORY generic HARDWARE ppc HERD7 ppc.cat
    COPIES with_acquire_swap Disassembly.CatchesAcquireSwap
           with_plain_swap Model.Herd7.ppc.cat.CatchesSwapWithoutExclusivePair
           with_plain_compare_and_swap Model.Herd7.ppc.cat.CatchesCompareAndSwapWithoutExclusivePair
           orderings Model.Herd7.ppc.cat.Orderings)
zor_processor(riscv64 SYSTEM_PROCESSOR "^riscv64$" POINTER 8 DIRECTORY generic HARDWARE riscv HERD7 riscv.cat
    COPIES with_acquire_swap Disassembly.CatchesAcquireSwap
           with_plain_swap Model.Herd7.riscv.cat.CatchesSwapWithoutExclusivePair
           with_plain_compare_and_swap Model.Herd7.riscv.cat.CatchesCompareAndSwapWithoutExclusivePair
           orderings Model.Herd7.riscv.cat.Orderings)
zor_processor(mips64el SYSTEM_PROCESSOR "^mips64" POINTER 8 DIRECTORY generic HARDWARE mips HERD7 mips.cat
    COPIES with_relaxed_swap Disassembly.CatchesRelaxedSwap
           with_call_out Disassembly.CatchesACallOutOfTheLibrary
           with_plain_swap Model.Herd7.mips.cat.CatchesSwapWithoutExclusivePair
           orderings Model.Herd7.mips.cat.Orderings)
zor_processor(mipsel SYSTEM_PROCESSOR "^mips" POINTER 4 DIRECTORY generic HARDWARE mips HERD7 mips.cat
    COPIES with_relaxed_swap Disassembly.CatchesRelaxedSwap
           with_call_out Disassembly.CatchesACallOutOfTheLibrary
           with_plain_swap Model.Herd7.mips.cat.CatchesSwapWithoutExclusivePair
           orderings Model.Herd7.mips.cat.Orderings)

# A processor with no row builds the library on the portable sequences; the
# test suite stops (test/CMakeLists.txt).
if(NOT ZOR_PROCESSOR)
    set(ZOR_PLATFORM_DIR generic)
    if(NOT ZOR_PLATFORM STREQUAL "auto")
        set(ZOR_PLATFORM_DIR ${ZOR_PLATFORM})
    endif()
endif()
