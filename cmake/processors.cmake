# SPDX-License-Identifier: MIT
# Reads the table of processors, cmake/processors.jsonc, which says what
# each processor is (see its head), and picks the row of the one built for.
#
# Included after project(): sets ZOR_PROCESSOR (the row's key, empty for a
# processor with no row), ZOR_PLATFORM_DIR, ZOR_HARDWARE_MODEL,
# ZOR_PROCESSOR_FLAGS (the row's compile flags, to probe), and for the
# sequences built: ZOR_DISASSEMBLY_RULES, ZOR_SPIN_MODELS (a regex of the
# models' keys), ZOR_HERD7_CAT, ZOR_ORDERING_COLUMN, ZOR_COPIES with
# ZOR_COPY_<copy>_TESTS, ZOR_HOST_CHECKS, and ZOR_PROCESSOR_ROW, the JSON of the part of the
# row that the build's sequences take (the row, or its "portable" part).
include(${CMAKE_CURRENT_LIST_DIR}/processor-table.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZOR_PROCESSOR_TABLE})

foreach(fact IN ITEMS PROCESSOR HARDWARE_MODEL DISASSEMBLY_RULES SPIN_MODELS HERD7_CAT ORDERING_COLUMN COPIES PROCESSOR_ROW
                    HOST_CHECKS PROCESSOR_FLAGS)
    set(ZOR_${fact} "")
endforeach()

zor_json_indices(zor_rows "${zor_table}" processors)
foreach(zor_i IN LISTS zor_rows)
    string(JSON zor_row GET "${zor_table}" processors ${zor_i})
    string(JSON zor_key GET "${zor_row}" key)
    string(JSON zor_system GET "${zor_row}" system_processor)
    string(JSON zor_pointer GET "${zor_row}" pointer)
    if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "${zor_system}" OR NOT CMAKE_SIZEOF_VOID_P EQUAL zor_pointer)
        continue()
    endif()
    set(ZOR_PROCESSOR ${zor_key})
    zor_json_list(ZOR_PROCESSOR_FLAGS "${zor_row}" compile_flags)
    string(JSON ZOR_HARDWARE_MODEL GET "${zor_row}" hardware)
    string(JSON zor_directory GET "${zor_row}" directory)
    set(ZOR_PLATFORM_DIR ${zor_directory})
    if(NOT ZOR_PLATFORM STREQUAL "auto")
        set(ZOR_PLATFORM_DIR ${ZOR_PLATFORM})
    endif()
    set(zor_part)
    if(ZOR_PLATFORM_DIR STREQUAL zor_directory)
        set(zor_part "${zor_row}")
        string(JSON ZOR_DISASSEMBLY_RULES GET "${zor_row}" rules)
        zor_json_get(ZOR_HERD7_CAT "${zor_row}" herd7 cat)
        set(ZOR_ORDERING_COLUMN ${zor_key})
        # Once: with the compiler that the packages build with.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            zor_json_get(ZOR_HOST_CHECKS "${zor_row}" host_checks)
        endif()
    elseif(ZOR_PLATFORM_DIR STREQUAL "generic")
        zor_json_get(zor_part "${zor_row}" portable)
        if(zor_part)
            string(JSON ZOR_ORDERING_COLUMN GET "${zor_part}" column)
        endif()
    endif()
    if(zor_part)
        set(ZOR_PROCESSOR_ROW "${zor_part}")
        zor_json_list(zor_models "${zor_part}" spin)
        if(zor_models)
            list(JOIN zor_models "|" ZOR_SPIN_MODELS)
            set(ZOR_SPIN_MODELS "(${ZOR_SPIN_MODELS})")
        endif()
        zor_json_list(ZOR_COPIES "${zor_part}" copies)
        foreach(zor_copy IN LISTS ZOR_COPIES)
            zor_json_list(ZOR_COPY_${zor_copy}_TESTS "${zor_part}" copies ${zor_copy})
        endforeach()
    endif()
    break()
endforeach()

# A processor with no row builds the library on the portable sequences; the
# test suite stops (test/CMakeLists.txt).
if(NOT ZOR_PROCESSOR)
    set(ZOR_PLATFORM_DIR generic)
    if(NOT ZOR_PLATFORM STREQUAL "auto")
        set(ZOR_PLATFORM_DIR ${ZOR_PLATFORM})
    endif()
endif()
