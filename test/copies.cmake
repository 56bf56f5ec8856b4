# SPDX-License-Identifier: MIT
# The weakened copies of the library: each defined once here, by the edits
# that make it from its platform header, and built when a room of the suite
# first asks for it (zor_copy), if the processor's row in
# cmake/processors.jsonc lists it. Every edit is a pair FROM TO (no text may
# hold a semicolon: the pairs travel as a CMake list).

# Builds the library again as TARGET, from its sources with FILE (a header
# that they include) replaced by a copy with each FROM replaced by its TO.
function(zor_psr_copy target file)  # FROM TO [FROM TO ...]
    file(READ ${file} text)
    set(edits ${ARGN})
    while(edits)
        list(POP_FRONT edits from to)
        string(FIND "${text}" "${from}" found)
        if(found EQUAL -1)
            message(FATAL_ERROR "${target}: cannot find ${from} in ${file}")
        endif()
        string(REPLACE "${from}" "${to}" text "${text}")
    endwhile()
    get_filename_component(name ${file} NAME)
    set(dir ${PROJECT_BINARY_DIR}/copies/${target})
    file(WRITE ${dir}/${name} "${text}")
    zor_psr_library(${target} ${PROJECT_SOURCE_DIR}/unix/${ZOR_PLATFORM_DIR})
    target_include_directories(${target} BEFORE PRIVATE ${dir})
endfunction()

# A copy of the sequences in unix/DIRECTORY, and with LABEL, one of the
# ordering table's copies (orderings.py's --copy label), named by what it
# removes.
function(zor_define_copy directory name)  # [LABEL label] FROM TO [FROM TO ...]
    cmake_parse_arguments(PARSE_ARGV 2 copy "" "LABEL" "")
    if(NOT directory STREQUAL ZOR_PLATFORM_DIR)
        return()
    endif()
    get_property(defined GLOBAL PROPERTY zor_copy_${name} SET)
    if(defined)
        message(FATAL_ERROR "copies.cmake: copy ${name} defined twice")
    endif()
    set_property(GLOBAL PROPERTY zor_copy_${name} ${copy_UNPARSED_ARGUMENTS})
    if(copy_LABEL)
        set_property(GLOBAL APPEND PROPERTY zor_labelled_copies ${name})
        set_property(GLOBAL PROPERTY zor_copy_label_${name} ${copy_LABEL})
    endif()
endfunction()

function(zor_build_copy name)
    get_property(defined GLOBAL PROPERTY zor_copy_${name} SET)
    if(NOT defined)
        message(FATAL_ERROR "copies.cmake defines no copy ${name} of unix/${ZOR_PLATFORM_DIR}")
    endif()
    if(NOT TARGET zor_psr_${name})
        get_property(edits GLOBAL PROPERTY zor_copy_${name})
        zor_psr_copy(zor_psr_${name} ${PROJECT_SOURCE_DIR}/unix/${ZOR_PLATFORM_DIR}/sparc-atomics.h ${edits})
    endif()
endfunction()

function(zor_require_listed name)
    if(NOT name IN_LIST ZOR_COPIES)
        message(FATAL_ERROR "The row of ${ZOR_PROCESSOR} in cmake/processors.jsonc lists no copy ${name} of "
                            "unix/${ZOR_PLATFORM_DIR}")
    endif()
endfunction()

# Sets OUT to the target of the copy NAME, built on first use.
function(zor_copy out name)
    zor_require_listed(${name})
    zor_build_copy(${name})
    set(${out} zor_psr_${name} PARENT_SCOPE)
endfunction()

# Sets OUT to orderings.py's --copy arguments: every labelled copy, built.
function(zor_ordering_copies out)
    zor_require_listed(orderings)
    get_property(names GLOBAL PROPERTY zor_labelled_copies)
    set(arguments)
    foreach(name IN LISTS names)
        zor_build_copy(${name})
        get_property(label GLOBAL PROPERTY zor_copy_label_${name})
        list(APPEND arguments --copy=${label}=$<TARGET_FILE:zor_psr_${name}>)
    endforeach()
    set(${out} ${arguments} PARENT_SCOPE)
endfunction()

# A room that leaves out, on this build, tests that the table names says so
# and why: each test whose name starts with PREFIX.
function(zor_leave_out prefix why)
    message(STATUS "zor_psr: ${prefix}: left out: ${why}")
    set_property(GLOBAL APPEND PROPERTY zor_left_out ${prefix})
endfunction()

# After every room: each test that the table names for a copy exists, so
# that a room that stops defining it (or is no longer included) stops the
# configure instead of passing unseen.
function(zor_check_copies_tested)
    set(defined)
    foreach(dir IN ITEMS ${ARGN})
        get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
        list(APPEND defined ${tests})
    endforeach()
    get_property(left_out GLOBAL PROPERTY zor_left_out)
    foreach(copy IN LISTS ZOR_COPIES)
        foreach(test IN LISTS ZOR_COPY_${copy}_TESTS)
            set(found FALSE)
            if(test IN_LIST defined)
                set(found TRUE)
            endif()
            foreach(prefix IN LISTS left_out)
                string(FIND "${test}" "${prefix}" at)
                if(at EQUAL 0)
                    set(found TRUE)
                endif()
            endforeach()
            if(NOT found)
                message(FATAL_ERROR "cmake/processors.jsonc: ${ZOR_PROCESSOR}'s copy ${copy} is for the test "
                                    "${test}, which no room of the suite defines")
            endif()
        endforeach()
    endforeach()
endfunction()

# SPARC: each barrier emptied out, and each without one of its two masks.
zor_define_copy(sun4u release_without_load_store LABEL -release.LS
    [["membar #LoadStore|#StoreStore"]] [["membar #StoreStore"]])
zor_define_copy(sun4u release_without_store_store LABEL -release.SS
    [["membar #LoadStore|#StoreStore"]] [["membar #LoadStore"]])
zor_define_copy(sun4u without_release_barrier LABEL -release.all [["membar #LoadStore|#StoreStore"]] [[""]])
zor_define_copy(sun4u completion_without_store_load LABEL -completion.SL
    [["membar #StoreLoad|#StoreStore"]] [["membar #StoreStore"]])
zor_define_copy(sun4u completion_without_store_store LABEL -completion.SS
    [["membar #StoreLoad|#StoreStore"]] [["membar #StoreLoad"]])
zor_define_copy(sun4u without_store_completion_barrier LABEL -completion.all
    [["membar #StoreLoad|#StoreStore"]] [[""]])

# x86: a swap made of a plain load and a plain store.
zor_define_copy(i86pc with_unlocked_swap LABEL plain-swap
    [["xchgl %0, %1"]] [["movl %1, %%ecx\n\tmovl %0, %1\n\tmovl %%ecx, %0"]]
    [=[: "+r"(value), "+m"(*word)
                         :
                         : "memory"]=]
    [=[: "+r"(value), "+m"(*word)
                         :
                         : "memory", "ecx"]=])

# The portable sequences. The swap and the store-completion fence weakened
# to acquire, or to relaxed, which no emulator on this host can tell from
# the real thing.
foreach(order IN ITEMS acquire relaxed)
    zor_define_copy(generic with_${order}_swap
        "exchange(value, std::memory_order_seq_cst)" "exchange(value, std::memory_order_${order})"
        "std::atomic_thread_fence(std::memory_order_seq_cst)" "std::atomic_thread_fence(std::memory_order_${order})")
endforeach()
# ARMv5: a swap through a libgcc helper that the rules do not accept.
zor_define_copy(generic with_test_and_set
    "return word_ref(*word).exchange(value, std::memory_order_seq_cst)" "return __sync_lock_test_and_set(word, value)")
# MIPS: a release barrier that also calls out of the library.
zor_define_copy(generic with_call_out
    "std::atomic_thread_fence(std::memory_order_release)"
    "(void)::sched_getcpu(), std::atomic_thread_fence(std::memory_order_release)")
# Atomicity: the swap, and the compare-and-swap, as a load and a store, each
# sequentially consistent, so that only atomicity is lost. (The plain
# compare-exchange stores out of line, past its first return.)
zor_define_copy(generic with_plain_swap
    "swap(std::int32_t* word, std::int32_t value)" "swap(std::int32_t* word, std::int32_t value, std::int32_t old = 0)"
    "return word_ref(*word).exchange(value, std::memory_order_seq_cst)"
    "return old = word_ref(*word).load(std::memory_order_seq_cst), word_ref(*word).store(value, std::memory_order_seq_cst), old")
zor_define_copy(generic with_plain_compare_and_swap
    "std::int32_t expected, std::int32_t desired)" "std::int32_t expected, std::int32_t desired, std::int32_t old = 0)"
    "word_ref(*word).compare_exchange_strong(expected, desired, std::memory_order_seq_cst)"
    "(old = word_ref(*word).load(std::memory_order_seq_cst)) == expected ? word_ref(*word).store(desired, std::memory_order_seq_cst) : void(expected = old)")

# The ordering table's portable copies: every way of weakening the
# compare-and-swap and the fences around it, and the swap and the fence
# after it, each named by what it removes.
function(zor_define_ordering_copies)
    set(cas "compare_exchange_strong(expected, desired, std::memory_order_")
    set(swap "exchange(value, std::memory_order_")
    set(fence "std::atomic_thread_fence(std::memory_order")
    foreach(atomic IN ITEMS cas swap)
        if(atomic STREQUAL "cas")
            set(fences "" "-after" "-release" "-after+-release")
        else()
            set(fences "" "-completion")
        endif()
        foreach(order IN ITEMS seq_cst: acquire:acq release:rel relaxed:rlx)
            string(REGEX MATCH "^[^:]+" full "${order}")
            string(REGEX REPLACE "^[^:]+:" "" short "${order}")
            foreach(removed IN LISTS fences)
                set(label "")
                set(edits)
                if(short)
                    set(label "${atomic}.${short}")
                    list(APPEND edits "${${atomic}}seq_cst)" "${${atomic}}${full})")
                endif()
                if(removed MATCHES "-after")
                    list(APPEND edits "${fence}::release)" "${fence}::relaxed)")
                endif()
                if(removed MATCHES "-release")
                    list(APPEND edits "${fence}_release)" "${fence}_relaxed)")
                endif()
                if(removed MATCHES "-completion")
                    list(APPEND edits "${fence}_seq_cst)" "${fence}_relaxed)")
                endif()
                string(JOIN "+" label ${label} ${removed})
                if(label)
                    string(MAKE_C_IDENTIFIER "weak_${label}" name)
                    zor_define_copy(generic ${name} LABEL ${label} ${edits})
                endif()
            endforeach()
        endforeach()
    endforeach()
endfunction()
zor_define_ordering_copies()
