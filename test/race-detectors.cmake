# SPDX-License-Identifier: MIT
# A user's program with plain data under the lock, and its control without
# the lock, under whichever race detector this build serves.
if(ZOR_SANITIZE STREQUAL "thread" OR ZOR_VALGRIND)
    add_executable(race-guarded race-program.c)
    add_executable(race-unguarded race-program.c)
    target_compile_definitions(race-unguarded PRIVATE ZOR_TEST_NO_LOCK)
    add_executable(lock-misuse lock-misuse.c)
    foreach(t race-guarded race-unguarded lock-misuse)
        target_link_libraries(${t} PRIVATE zor_psr::zor_psr Threads::Threads)
        target_compile_options(${t} PRIVATE -g)
    endforeach()
endif()

# name, lock-misuse mode, tool command (empty: the ThreadSanitizer build
# itself), and what its output must show; a report expected as "quiet"
# fails the test if any report appears.
function(zor_misuse_test name mode expect)
    add_test(NAME RaceDetector.${name} COMMAND ${ARGN} $<TARGET_FILE:lock-misuse> ${mode})
    if(expect STREQUAL "quiet")
        set_tests_properties(RaceDetector.${name} PROPERTIES
                             FAIL_REGULAR_EXPRESSION "ThreadSanitizer|ERROR SUMMARY: [1-9]")
    else()
        set_tests_properties(RaceDetector.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expect}")
    endif()
    set_tests_properties(RaceDetector.${name} PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=0 exitcode=0")
endfunction()
# The suite's own tests leave locks from threads that did not enter them, and
# set lock words by hand, on purpose: the lock knows no owner. The tsan
# presets therefore run it with report_mutex_bugs=0; these tests, which are
# about such reports, set their own options.
if(ZOR_SANITIZE STREQUAL "thread")
    zor_misuse_test(ThreadSanitizerLockOrderInversion inverted "lock-order-inversion \\(potential deadlock\\)")
    zor_misuse_test(ThreadSanitizerConsistentOrderQuiet ordered quiet)
    zor_misuse_test(ThreadSanitizerLeaveOnFreeLock leave "unlock of an unlocked mutex")
    zor_misuse_test(ThreadSanitizerRaceNamesHeldLock race "mutexes: write M[0-9]+")
endif()
if(ZOR_VALGRIND)
    find_program(VALGRIND valgrind REQUIRED)
    zor_misuse_test(helgrindLockOrder inverted "lock order \"0x[0-9A-F]+ before 0x[0-9A-F]+\" violated" ${VALGRIND} --tool=helgrind)
    zor_misuse_test(helgrindConsistentOrderQuiet ordered quiet ${VALGRIND} --tool=helgrind)
    zor_misuse_test(helgrindLeaveOnFreeLock leave "unlocked (a not-locked|an invalid) lock" ${VALGRIND} --tool=helgrind)
    zor_misuse_test(helgrindRaceNamesHeldLock race "Locks held: 1, at address 0x" ${VALGRIND} --tool=helgrind)
    zor_misuse_test(drdConsistentOrderQuiet ordered quiet ${VALGRIND} --tool=drd)
endif()
if(ZOR_SANITIZE STREQUAL "thread")
    add_test(NAME RaceDetector.ThreadSanitizerQuietWithLock COMMAND race-guarded)
    add_test(NAME RaceDetector.ThreadSanitizerReportsWithoutLock COMMAND race-unguarded)
    set_tests_properties(RaceDetector.ThreadSanitizerQuietWithLock PROPERTIES
                         ENVIRONMENT "TSAN_OPTIONS=halt_on_error=0 exitcode=66"
                         FAIL_REGULAR_EXPRESSION "ThreadSanitizer")
    set_tests_properties(RaceDetector.ThreadSanitizerReportsWithoutLock PROPERTIES
                         ENVIRONMENT "TSAN_OPTIONS=halt_on_error=0 exitcode=0"
                         PASS_REGULAR_EXPRESSION "WARNING: ThreadSanitizer: data race")
endif()
if(ZOR_VALGRIND)
    foreach(tool helgrind drd)
        add_test(NAME RaceDetector.${tool}QuietWithLock
                 COMMAND ${VALGRIND} --tool=${tool} --error-exitcode=1 $<TARGET_FILE:race-guarded>)
        set_tests_properties(RaceDetector.${tool}QuietWithLock PROPERTIES
                             PASS_REGULAR_EXPRESSION "ERROR SUMMARY: 0 errors")
        add_test(NAME RaceDetector.${tool}ReportsWithoutLock
                 COMMAND ${VALGRIND} --tool=${tool} $<TARGET_FILE:race-unguarded>)
        set_tests_properties(RaceDetector.${tool}ReportsWithoutLock PROPERTIES
                             PASS_REGULAR_EXPRESSION "ERROR SUMMARY: [1-9][0-9]* errors")
    endforeach()
endif()
