# SPDX-License-Identifier: MIT
# The table of processors, cmake/processors.jsonc, read into zor_table for
# the build (processors.cmake) and for the cross toolchain files
# (debian-cross.cmake), with the functions that read its JSON.
set(ZOR_PROCESSOR_TABLE ${CMAKE_CURRENT_LIST_DIR}/processors.jsonc)
file(READ ${ZOR_PROCESSOR_TABLE} zor_table)
string(REGEX REPLACE "(^|\n)[ ]*//[^\n]*" "" zor_table "${zor_table}")

# OUT: the member at PATH of the JSON object ROW, or empty where it has none.
function(zor_json_get out row)
    string(JSON value ERROR_VARIABLE missing GET "${row}" ${ARGN})
    if(missing)
        set(value "")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# OUT: the indices of the array or object at PATH of ROW, empty where it
# has none.
function(zor_json_indices out row)
    string(JSON n ERROR_VARIABLE missing LENGTH "${row}" ${ARGN})
    set(indices)
    if(NOT missing AND n GREATER 0)
        math(EXPR last "${n} - 1")
        foreach(i RANGE ${last})
            list(APPEND indices ${i})
        endforeach()
    endif()
    set(${out} "${indices}" PARENT_SCOPE)
endfunction()

# OUT: the members (or, for an array, the elements) at PATH of ROW, as a list.
function(zor_json_list out row)
    string(JSON kind ERROR_VARIABLE missing TYPE "${row}" ${ARGN})
    zor_json_indices(indices "${row}" ${ARGN})
    set(items)
    foreach(i IN LISTS indices)
        if(kind STREQUAL "OBJECT")
            string(JSON item MEMBER "${row}" ${ARGN} ${i})
        else()
            string(JSON item GET "${row}" ${ARGN} ${i})
        endif()
        list(APPEND items "${item}")
    endforeach()
    set(${out} "${items}" PARENT_SCOPE)
endfunction()
