# SPDX-License-Identifier: MIT
# The litmus programs on the built object under each weakly ordered
# processor's own axiomatic model, with herd7; and the weakened copies, on
# which herd7 must reach the outcome that the missing ordering forbids. On
# x86-64 the same for the host's own sequences, beside SPIN's x86-TSO.
#
# herd7 is ZOR_HERD7 if set, else the one on PATH, else the one in a cache
# shared by every build tree, else built there from the herdtools7 source
# (ZOR_HERDTOOLS_SOURCE) by a target of the build, never at configure.
if(product_build AND ZOR_HERD7_CAT)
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
    set(machine ${ZOR_PROCESSOR})
    set(herd ${ZOR_ROOM_PYTHON} ${model_dir}/herd.py --machine ${machine}
             --objdump ${ZOR_BINUTILS_PREFIX}objdump --inline $<TARGET_FILE:zor_inline_access>)
    set(test_prefix Model.Herd7.${ZOR_HERD7_CAT})
    add_test(NAME Model.Herd7.Translator COMMAND ${ZOR_ROOM_PYTHON} ${model_dir}/herd-test.py)
    set_tests_properties(Model.Herd7.Translator PROPERTIES LABELS model)
    if(NOT herd7)
        add_test(NAME ${test_prefix} COMMAND ${CMAKE_COMMAND} -E echo
                 "no herd7 on PATH and no herdtools7 source at ${ZOR_HERDTOOLS_SOURCE}: skipped")
        set_tests_properties(${test_prefix} PROPERTIES LABELS model SKIP_REGULAR_EXPRESSION "skipped")
        zor_leave_out(${test_prefix}. "no herd7")
        return()
    endif()
    list(APPEND herd --herd7 ${herd7})
    # The programs that the row leaves to SPIN, which checks them on the
    # same object.
    zor_json_list(left_to_spin "${ZOR_PROCESSOR_ROW}" herd7 left_to_spin)
    foreach(program IN LISTS left_to_spin)
        list(REMOVE_ITEM litmus ${litmus_dir}/${program}.litmus)
    endforeach()
    # Every program whose expect line names this model, and the models' own
    # controls, on the real library.
    add_test(NAME ${test_prefix} COMMAND ${herd} --library $<TARGET_FILE:zor_psr> ${litmus} ${control_programs})
    set_tests_properties(${test_prefix} PROPERTIES LABELS model TIMEOUT 300)
    zor_json_get(timeout "${ZOR_PROCESSOR_ROW}" herd7 timeout)
    if(timeout)
        set_tests_properties(${test_prefix} PROPERTIES TIMEOUT ${timeout})
    endif()

    # The barrier table under herd7's model (see CMakeLists.txt).
    zor_barrier_table_key(barrier_build)
    if(ZOR_SPIN_MODELS)
        string(APPEND barrier_build "-herd7")
    endif()
    add_test(NAME ${test_prefix}.Barriers
             COMMAND ${ZOR_ROOM_PYTHON} ${model_dir}/barriers.py --build ${barrier_build}
                     --objdump ${ZOR_BINUTILS_PREFIX}objdump --herd7 ${herd7} --library $<TARGET_FILE:zor_psr>
                     --docs ${PROJECT_SOURCE_DIR}/docs/verification.md --check)
    set_tests_properties(${test_prefix}.Barriers PROPERTIES LABELS model TIMEOUT 1200)

    if(ZOR_HERD7_CAT STREQUAL "x86tso-atomic.cat")
        # herd7's own x86tso-mixed.cat, without -optace true, lets two xchg of
        # one word each read the other's value: the control must see that, or
        # the rmw axiom of x86tso-atomic.cat is no longer needed. The axiom
        # alone must give the same verdicts; ME2 and the reader of three
        # loads in EnterSpinLock+AfterStore+SeenWait are left out there,
        # since herd7 takes minutes on each without the option.
        set(swap_control ${controls}/Swap+Swap.litmus)
        add_test(NAME Model.Herd7.x86tso-mixed.cat.SplitsLockedSwap
                 COMMAND ${herd} --library $<TARGET_FILE:zor_psr> --cat x86tso-mixed.cat --herd7-options ""
                         --reachable ${swap_control})
        set(quick ${litmus})
        list(FILTER quick EXCLUDE REGEX "/ME2\\+|/EnterSpinLock\\+AfterStore\\+SeenWait")
        add_test(NAME ${test_prefix}.WithoutOptace
                 COMMAND ${herd} --library $<TARGET_FILE:zor_psr> --herd7-options "" ${quick} ${control_programs})
        set_tests_properties(Model.Herd7.x86tso-mixed.cat.SplitsLockedSwap ${test_prefix}.WithoutOptace
                             PROPERTIES LABELS model TIMEOUT 300)
    endif()


    # The copies' tests that the processor's row lists, on which herd7 must
    # reach each program's outcome: atomicity lost with a plain load and
    # store in place of an exclusive pair or a locked instruction.
    zor_json_indices(entries "${ZOR_PROCESSOR_ROW}" herd7_copies)
    foreach(index IN LISTS entries)
        zor_json_list(entry "${ZOR_PROCESSOR_ROW}" herd7_copies ${index})
        list(POP_FRONT entry name copy)
        zor_copy(library ${copy})
        list(TRANSFORM entry PREPEND ${litmus_dir}/)
        list(TRANSFORM entry APPEND .litmus)
        add_test(NAME ${test_prefix}.${name} COMMAND ${herd} --library $<TARGET_FILE:${library}> --reachable ${entry})
        set_tests_properties(${test_prefix}.${name} PROPERTIES LABELS model TIMEOUT 300)
    endforeach()

    # The ordering table, where herd7 alone models the object.
    if(NOT ZOR_SPIN_MODELS)
            zor_ordering_copies(copy_arguments)
        add_test(NAME ${test_prefix}.Orderings
                 COMMAND ${ZOR_ROOM_PYTHON} ${model_dir}/orderings.py --machine ${machine} --column ${machine}
                         --objdump ${ZOR_BINUTILS_PREFIX}objdump --herd7 ${herd7}
                         --library $<TARGET_FILE:zor_psr> ${copy_arguments}
                         --docs ${PROJECT_SOURCE_DIR}/docs/verification.md --check)
        set_tests_properties(${test_prefix}.Orderings PROPERTIES LABELS model TIMEOUT 600)
    endif()
endif()
