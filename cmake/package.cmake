# The Debian package, made by CPack's DEB generator:
#     cmake --workflow --preset package
# It holds the stripped programs, their pages compressed as Debian wants
# them, and the copyright file and changelog. Those belong to the package
# alone, so `cmake --install` leaves them out.

string(REPLACE "_" "-" package_name ${PROJECT_NAME})
set(doc_dir share/doc/${package_name})
set(package_files ${CMAKE_BINARY_DIR}/package)

# Pages and changelog compressed without a name or a time in them.
set(compressed "")
foreach(file ${manual_pages} cmake/debian/changelog)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${package_files}/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${file}
            ${package_files}/${name}
        COMMAND gzip -9nf ${package_files}/${name}
        DEPENDS ${file} VERBATIM)
    list(APPEND compressed ${package_files}/${name}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${compressed})
list(FILTER compressed INCLUDE REGEX "\\.1\\.gz$")
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${package_files}/changelog.gz DESTINATION ${doc_dir}
    COMPONENT debian EXCLUDE_FROM_ALL)

# The copyright file, in Debian's machine-readable form, with the licence
# as LICENSE has it: each line indented, a blank one as " .".
file(READ LICENSE license_text)
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" license_text "${license_text}")
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
set(maintainer "The ${package_name} authors <authors@${package_name}.invalid>")
file(WRITE ${package_files}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${package_name}
Upstream-Contact: ${maintainer}

Files: *
Copyright: 2026 The ${package_name} authors
License: Expat
${license_text}
")
install(FILES ${package_files}/copyright DESTINATION ${doc_dir}
    COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${maintainer})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "programs that show Unix process semantics")
set(CPACK_PACKAGE_DESCRIPTION
"Three small programs, each an exact demonstration of one piece of Unix
process semantics.
.
forktally: a parent and the child it forks share one 32-bit counter in a
private System V shared memory segment. Each adds to it 100 times with an
atomic addition and prints every value it wrote, so no update is lost;
in a pipe, a file or on a terminal, the two processes' lines interleave
but are never torn.
.
hookskip: registers one exit handler three times, prints done and ends
through _exit, so that no handler runs, and what is still in the standard
output buffer is lost: done shows on a terminal, not in a pipe.
.
oneliner: prints one fixed line, and reports a write that fails at the
flush, such as into /dev/full.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build's package is of the architecture it was built for.
if(DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped as Debian strips: without the compilers' .comment notes either.
set(CPACK_STRIP_FILES ON)
foreach(program ${programs})
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR \"cannot strip .comment from ${program}\")
    endif()
endif()" COMPONENT programs)
endforeach()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package of the programs and the Debian files, without the plain pages.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL programs debian)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_time.cmake)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDebConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackDebSourceConfig.cmake)
set(CPACK_CHANGELOG ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
set(CPACK_DPKG_PARSECHANGELOG ${DPKG_PARSECHANGELOG})
include(CPack)

# CPack gives the folders it stages, and the members of the package's ar
# archive, the modes that the umask gives its own files. The target that
# makes the package, `package`, runs it under the usual umask, 022, so that
# the bytes are the same whatever the umask of the build. CPack's own
# `package` target, which would take the caller's umask, is not made: its
# configuration has another name than the one that target looks for.
#     cmake --build build/package --target package
# A build folder made before holds a configuration by the usual name.
file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
add_custom_target(package
    COMMAND sh -c "umask 022 && exec \"$0\" --config \"$1\""
        ${CMAKE_CPACK_COMMAND} ${CPACK_OUTPUT_CONFIG_FILE}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
add_dependencies(package ${programs} package_files)
