# SPDX-License-Identifier: MIT
# The instruction sequences, read back from the library's disassembly, by
# the rules for this processor.
set(check_disassembly ${ZOR_ROOM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/check-disassembly.py)
set(rules ${ZOR_DISASSEMBLY_RULES})
if(product_build AND rules)
    add_test(NAME Disassembly.Sequences
             COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr> --counts)
endif()

# The counts in the page that the row names are the built object's; the
# control gives the check a copy of the page with one count changed.
zor_json_get(counts_page "${ZOR_PROCESSOR_ROW}" disassembly counts_in_docs)
if(product_build AND counts_page)
    set(platforms_page ${PROJECT_SOURCE_DIR}/${counts_page})
    add_test(NAME Disassembly.CountsInDocs
             COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr>
                     --check-docs=${platforms_page})
    zor_block_control(Disassembly.CountsInDocsCatchesAnEditedCount "${rules} instruction counts" ${platforms_page}
                      ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:zor_psr>
                      --check-docs=${platforms_page})
endif()

# The polling loop of polling-test, where the row asks for it (SPARC): ZOR_AtomicRead and
# zor::atomic_read are a plain ld on each pass, with no membar, and the data
# is loaded after the loop; the plain read's control is read once. The
# publisher's ZOR_AtomicWrite and zor::atomic_write are a plain st with no
# membar, below the data's store; its controls store the data after the
# flag, and write the flag with a sequentially consistent store.
zor_json_get(poll_loop "${ZOR_PROCESSOR_ROW}" disassembly poll_loop)
if(poll_loop)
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

# The copies that the check must catch, as the processor's row lists them:
# each built again with one ordering taken out or weakened, and caught by
# the functions that it names or by what it says; and edits of the
# disassembly that the check reads, caught by the functions that they touch.
if(product_build AND rules)
    zor_json_indices(entries "${ZOR_PROCESSOR_ROW}" disassembly copies)
    foreach(index IN LISTS entries)
        zor_json_get(entry "${ZOR_PROCESSOR_ROW}" disassembly copies ${index})
        string(JSON name GET "${entry}" test)
        string(JSON copy GET "${entry}" copy)
        zor_copy(lib ${copy})
        zor_json_list(failures "${entry}" failures)
        zor_json_get(says "${entry}" says)
        if(failures)
            list(JOIN failures "," failures)
            add_test(NAME Disassembly.${name}
                     COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>
                             --expect-failures=${failures})
        else()
            add_test(NAME Disassembly.${name}
                     COMMAND ${check_disassembly} ${rules} ${ZOR_BINUTILS_PREFIX}objdump $<TARGET_FILE:${lib}>)
            set_tests_properties(Disassembly.${name} PROPERTIES
                                 PASS_REGULAR_EXPRESSION "${says}" FAIL_REGULAR_EXPRESSION "are as required")
        endif()
    endforeach()
    zor_json_indices(entries "${ZOR_PROCESSOR_ROW}" disassembly edits)
    foreach(index IN LISTS entries)
        zor_json_get(entry "${ZOR_PROCESSOR_ROW}" disassembly edits ${index})
        string(JSON name GET "${entry}" test)
        string(JSON edit GET "${entry}" edit)
        zor_json_list(failures "${entry}" failures)
        list(JOIN failures "," failures)
        add_test(NAME Disassembly.${name}
                 COMMAND ${check_disassembly} ${rules} ${CMAKE_CURRENT_SOURCE_DIR}/edited-objdump.sh $<TARGET_FILE:zor_psr>
                         --readelf=${ZOR_BINUTILS_PREFIX}readelf --expect-failures=${failures})
        set_tests_properties(Disassembly.${name} PROPERTIES ENVIRONMENT
                             "ZOR_OBJDUMP=${ZOR_BINUTILS_PREFIX}objdump;ZOR_EDIT=${edit}")
    endforeach()
endif()
