# Makes the release's source package, PACKAGE_VERSION.dsc and its tarball,
# from HEAD of SOURCE_DIR, into RELEASE_DIR: dpkg-buildpackage builds it,
# with the .changes and .buildinfo of that build, from the tree that
# `git archive` gives, unpacked under umask 022 in WORK_DIR, so that its
# files' modes are the same wherever it is made; every time in it is that
# of debian/changelog. Each file is written anew only where its bytes
# change, so that the packages built from it are built again only then;
# where git cannot say what HEAD is, there is no source package, and no
# SHA256SUMS beside it.
#     cmake -DSOURCE_DIR=. -DWORK_DIR=build/release-build/source \
#         -DRELEASE_DIR=build/release -DPACKAGE=process-semantics \
#         -DVERSION=1.1.0 -P cmake/release_source.cmake
set(name ${PACKAGE}_${VERSION})
set(tree ${WORK_DIR}/${PACKAGE}-${VERSION})

function(fail)
    file(REMOVE ${RELEASE_DIR}/${name}.dsc ${RELEASE_DIR}/${name}.tar.xz
        ${RELEASE_DIR}/SHA256SUMS)
    string(STRIP "${ARGN}" why)
    message(FATAL_ERROR ${why})
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${tree} ${RELEASE_DIR})
execute_process(COMMAND git archive --format=tar HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_FILE ${WORK_DIR}/head.tar
    RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
    fail("git archive cannot make the source of HEAD in ${SOURCE_DIR}: "
        "${failed} ${why}")
endif()
execute_process(
    COMMAND sh -c "umask 022 && exec tar -x --no-same-permissions -f \"$0\" -C \"$1\""
        ${WORK_DIR}/head.tar ${tree}
    RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
    fail("cannot unpack the source of HEAD: ${failed} ${why}")
endif()
execute_process(COMMAND ${SOURCE_DIR}/tools/release-version
    OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed OR NOT now STREQUAL VERSION)
    fail("HEAD's release is ${now}, not ${VERSION}, since the configure: "
        "configure again. ${failed} ${why}")
endif()
execute_process(COMMAND ${SOURCE_DIR}/tools/release-version --entry
    OUTPUT_VARIABLE entry RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
    fail("tools/release-version cannot say the snapshot's entry: ${why}")
endif()
if(entry)
    file(READ ${tree}/debian/changelog changelog)
    file(WRITE ${tree}/debian/changelog "${entry}${changelog}")
endif()
# Nothing is built, so nothing is cleaned and no Build-Depends are needed.
execute_process(COMMAND dpkg-buildpackage --build=source --no-pre-clean
        --no-check-builddeps --no-sign
    WORKING_DIRECTORY ${tree} RESULT_VARIABLE failed
    OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(failed)
    fail("dpkg-buildpackage cannot build the source package: ${failed} "
        "${said}")
endif()
foreach(file ${name}.dsc ${name}.tar.xz)
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different
        ${WORK_DIR}/${file} ${RELEASE_DIR}/${file} RESULT_VARIABLE failed)
    if(failed)
        fail("cannot write ${RELEASE_DIR}/${file}")
    endif()
endforeach()
# RELEASE_DIR holds one release: the files of any other version go.
string(REGEX REPLACE "[.+~]" "\\\\\\0" version_pattern ${VERSION})
file(GLOB present ${RELEASE_DIR}/*)
foreach(file ${present})
    get_filename_component(base ${file} NAME)
    if(NOT base MATCHES "^${PACKAGE}(-dbgsym)?_${version_pattern}[._]" AND
            NOT base STREQUAL SHA256SUMS)
        file(REMOVE ${file})
    endif()
endforeach()
