# Makes the release's source tarball, TARBALL, from HEAD of SOURCE_DIR, as
# `git archive` gives it with the folder PREFIX, compressed without a name
# or a time. The tarball is written anew only where its bytes change, so
# that the packages built from it are built again only then; where git
# cannot make it, there is no tarball, and no SHA256SUMS beside it.
#     cmake -DSOURCE_DIR=. -DTARBALL=build/release/x-1.0.tar.gz -DPREFIX=x-1.0 \
#         -P cmake/release_source.cmake
get_filename_component(release_dir ${TARBALL} DIRECTORY)
set(made ${TARBALL}.new)

function(fail)
    file(REMOVE ${made} ${made}.gz ${TARBALL} ${release_dir}/SHA256SUMS)
    string(STRIP "${ARGN}" why)
    message(FATAL_ERROR ${why})
endfunction()

file(MAKE_DIRECTORY ${release_dir})
execute_process(COMMAND git archive --format=tar --prefix=${PREFIX}/ HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_FILE ${made}
    RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
    fail("git archive cannot make the source tarball of HEAD in "
        "${SOURCE_DIR}: ${failed} ${why}")
endif()
execute_process(COMMAND gzip -9nf ${made} RESULT_VARIABLE failed
    ERROR_VARIABLE why)
if(failed)
    fail("gzip failed on the source tarball: ${failed} ${why}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${made}.gz
    ${TARBALL} RESULT_VARIABLE failed)
file(REMOVE ${made}.gz)
if(failed)
    fail("cannot write ${TARBALL}")
endif()
