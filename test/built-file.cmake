# SPDX-License-Identifier: MIT
# The built file itself: its ELF properties, its link line on Solaris, its
# man pages, and the packages made from it.

# The checks of the built file hold for the product build and, with the C
# library calls that it reports with, for the checked build; a sanitizer's
# runtime brings its own start files and libraries.
if(NOT ZOR_SANITIZE)
    set(binutils ${ZOR_BINUTILS_PREFIX})
    zor_json_list(machine "${ZOR_PROCESSOR_ROW}" elf)
    set(cet)
    if("-fcf-protection=full" IN_LIST ZOR_COMPILE_FLAGS)
        set(cet --cet)
    endif()
    if(ZOR_CHECKED)
        list(APPEND cet --checked)
    endif()
    add_test(NAME SharedObject.Checks
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-shared-object.sh
                     $<TARGET_FILE:zor_psr> ${binutils}readelf ${cet} ${machine})
endif()

# The Solaris link, on paper: configured for SunOS with the SPARC cross
# compiler, never built here; once, by the 32-bit build.
zor_json_get(sunos_link "${ZOR_PROCESSOR_ROW}" sunos_link)
if(sunos_link AND CMAKE_CROSSCOMPILING AND product_build)
    add_test(NAME Build.SunOSLinkLine
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-sunos-link.sh ${PROJECT_SOURCE_DIR}
                     ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
endif()

add_test(NAME ManPages.Checks COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-man-pages.sh ${PROJECT_BINARY_DIR}/man)
add_test(NAME ManPages.CatchesAHyphenatedName
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-man-pages.sh ${PROJECT_BINARY_DIR}/man
                 --without-hyphenation-guard)

# The library inside a user's project, built by add_subdirectory: once is
# enough, with the compiler and sequences of the host's product build.
if(NOT CMAKE_CROSSCOMPILING AND product_build AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND ZOR_PLATFORM STREQUAL "auto")
    add_test(NAME Build.AsSubprojectKeepsTheParentsBuildTypeAndInstall
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-subproject.sh ${PROJECT_SOURCE_DIR}
                     ${CMAKE_CURRENT_BINARY_DIR}/subproject ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
endif()

# A user's Meson project, through pkg-config and through the CMake
# subproject's target; the subproject's own dependency, the control, gives
# no working program. (Once, with the host's compilers, like the above.)
if(NOT CMAKE_CROSSCOMPILING AND product_build AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND ZOR_PLATFORM STREQUAL "auto")
    find_program(ZOR_MESON meson REQUIRED)
    foreach(way IN ITEMS pkg-config:ThroughPkgConfig subproject:ThroughTheCMakeSubprojectsTarget
                         cmake-dependency:CatchesTheCMakeSubprojectsOwnDependency)
        string(REPLACE ":" ";" parts ${way})
        list(GET parts 0 option)
        list(GET parts 1 name)
        add_test(NAME Build.Meson${name}
                 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-meson.sh ${option} ${PROJECT_BINARY_DIR}
                         ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/meson-${option})
    endforeach()
    set_tests_properties(Build.MesonThroughPkgConfig PROPERTIES RESOURCE_LOCK zor_install_manifest)
endif()

# A processor that the suite knows nothing of: the tests stop configure,
# saying why; the library alone builds. (Once, with the host's compilers.)
if(NOT CMAKE_CROSSCOMPILING AND product_build AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND ZOR_PLATFORM STREQUAL "auto")
    add_test(NAME Build.UnknownProcessorStopsTheTestsNotTheLibrary
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-unknown-processor.sh ${PROJECT_SOURCE_DIR}
                     ${CMAKE_CURRENT_BINARY_DIR}/unknown-processor ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
endif()

# The header's version macros against the installed CMake package, and the
# control with the installed header's patch version edited. Each installs
# the build, as the packaging steps do, which rewrites its install manifest.
if(NOT CMAKE_CROSSCOMPILING AND product_build)
    set(check_version bash ${CMAKE_CURRENT_SOURCE_DIR}/check-version.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    add_test(NAME Version.HeaderMatchesTheCMakePackage
             COMMAND ${check_version} ${CMAKE_CURRENT_BINARY_DIR}/version ${CMAKE_C_COMPILER})
    add_test(NAME Version.CheckCatchesAnEditedHeader
             COMMAND ${check_version} ${CMAKE_CURRENT_BINARY_DIR}/version-control ${CMAKE_C_COMPILER} --edit-patch)
    set_tests_properties(Version.HeaderMatchesTheCMakePackage Version.CheckCatchesAnEditedHeader PROPERTIES
                         RESOURCE_LOCK zor_install_manifest)
endif()

# Install, package and consume: for the host's own product build with the
# compiler and the sequences that the package build uses too.
if(NOT CMAKE_CROSSCOMPILING AND product_build AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND ZOR_PLATFORM STREQUAL "auto" AND ZOR_HOST_CHECKS)
    # One build of the source and binary packages, which the other steps
    # read; it runs alone, the rest beside other tests.
    set(check_packaging bash ${CMAKE_CURRENT_SOURCE_DIR}/check-packaging.sh)
    add_test(NAME Packaging.Build COMMAND ${check_packaging} build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    set_tests_properties(Packaging.Build PROPERTIES FIXTURES_SETUP debian-packages RUN_SERIAL TRUE)
    foreach(step IN ITEMS InstallTreeAndDebianPackages:binary SourcePackageLintian:source
                          Reproducible:reproducible Autopkgtest:autopkgtest)
        string(REPLACE ":" ";" parts ${step})
        list(GET parts 0 name)
        list(GET parts 1 arg)
        add_test(NAME Packaging.${name} COMMAND ${check_packaging} ${arg} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
        set_tests_properties(Packaging.${name} PROPERTIES FIXTURES_REQUIRED debian-packages)
    endforeach()
    set_tests_properties(Packaging.InstallTreeAndDebianPackages PROPERTIES RESOURCE_LOCK zor_install_manifest)
    add_test(NAME Packaging.CrossBuildToArm64 COMMAND ${check_packaging} cross ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    # Skipped, saying why, where no chroot can be made.
    set_tests_properties(Packaging.Autopkgtest PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
