# SPDX-License-Identifier: MIT
# Install rules, CMake package, pkg-config file and man pages. Two
# components: the runtime (the shared object and its soname link) and the
# development files (everything else). debian/ packages them. The files are
# made in every build of the library on its own, which the tests read; they
# are installed with ZOR_INSTALL, which is off inside another project.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(ZOR_INSTALL)
    install(TARGETS zor_psr EXPORT zor_psrTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
    install(FILES ${PROJECT_SOURCE_DIR}/public/zor-psr.h ${PROJECT_SOURCE_DIR}/public/zor-psr.hpp
                  ${ZOR_GENERATED_INCLUDE_DIR}/zor-psr-version.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
endif()

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zor_psr)
if(ZOR_INSTALL)
    install(EXPORT zor_psrTargets NAMESPACE zor_psr:: DESTINATION ${cmake_dir} COMPONENT development)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/zor_psrConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zor_psrConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zor_psrConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
if(ZOR_INSTALL)
    install(FILES ${PROJECT_BINARY_DIR}/zor_psrConfig.cmake ${PROJECT_BINARY_DIR}/zor_psrConfigVersion.cmake
            DESTINATION ${cmake_dir} COMPONENT development)
endif()

# The .pc file finds its prefix from where it lies, so that an install tree
# can be used where it stands. A distribution's package names its prefix:
# pkg-config leaves out the system's own -I and -L paths only when they are
# written as they are, which ${pcfiledir}/../.. is not.
if(ZOR_RELOCATABLE_PKGCONFIG)
    file(RELATIVE_PATH ZOR_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" ZOR_PC_PREFIX "\${pcfiledir}/${ZOR_PC_PREFIX}")
else()
    set(ZOR_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/zor_psr.pc.in ${PROJECT_BINARY_DIR}/zor_psr.pc @ONLY)
if(ZOR_INSTALL)
    install(FILES ${PROJECT_BINARY_DIR}/zor_psr.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endif()

# The overview and two pages, each covering a family; every other name is an
# alias page.
set(man_dir ${PROJECT_BINARY_DIR}/man)
set(man_pages zor_psr zor_psr
    ZOR_AtomicIncrement ZOR_AtomicIncrement ZOR_AtomicDecrement ZOR_AtomicIncrement
    ZOR_AtomicExchange ZOR_AtomicIncrement ZOR_AtomicExchangeAdd ZOR_AtomicIncrement
    ZOR_AtomicCmpExchange ZOR_AtomicIncrement ZOR_AtomicRead ZOR_AtomicIncrement
    ZOR_AtomicWrite ZOR_AtomicIncrement
    ZOR_EnterSpinLock ZOR_EnterSpinLock ZOR_TryEnterSpinLock ZOR_EnterSpinLock
    ZOR_LeaveSpinLock ZOR_EnterSpinLock)
set(man_outputs)
while(man_pages)
    list(POP_FRONT man_pages name page)
    if(name STREQUAL page)
        set(source ${PROJECT_SOURCE_DIR}/man/${page}.3)
    else()
        set(source ${man_dir}/${name}.3)
        file(WRITE ${source} ".so man3/${page}.3\n")
    endif()
    # Compressed as Debian's policy has it: gzip -9n, no name or time stamp.
    add_custom_command(OUTPUT ${man_dir}/${name}.3.gz
                       COMMAND gzip -9n -c ${source} > ${man_dir}/${name}.3.gz
                       DEPENDS ${source} VERBATIM)
    list(APPEND man_outputs ${man_dir}/${name}.3.gz)
endwhile()
# Named after the library, as every target it adds is, so that a project
# that takes it in may have a man-pages target of its own.
add_custom_target(zor_psr_man_pages ALL DEPENDS ${man_outputs})
if(ZOR_INSTALL)
    install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endif()
