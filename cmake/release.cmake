# The release, in build/release: the source as `git archive` gives it, a
# Debian package for every architecture in architectures.cmake, and their
# SHA256SUMS, all made from HEAD. Every run makes the tarball of HEAD
# again (release_source.cmake), and the packages again where its bytes
# changed; where git cannot make it, the release fails and leaves no
# tarball.
#     tools/setup release && cmake --workflow --preset release
# Each package is built from the source tarball in a clean chroot of the
# first Debian release whose archive has its architecture (RELEASE in the
# list), by that release's compiler for it; dpkg-shlibdeps works out its
# dependency from that architecture's own libc6, which multiarch installs
# beside the chroot's, as Debian's cross builds do. So a package installs
# there and on the later releases that have its architecture, and this
# machine's dpkg is left as it is. The chroots of the releases are made
# side by side: the release preset builds with up to 8 jobs.
include(cmake/architectures.cmake)
execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE own OUTPUT_STRIP_TRAILING_WHITESPACE)
set(release_dir ${CMAKE_SOURCE_DIR}/build/release)
string(REPLACE "_" "-" source ${PROJECT_NAME}-${PROJECT_VERSION})

add_custom_target(release_source
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DTARBALL=${release_dir}/${source}.tar.gz -DPREFIX=${source}
        -P ${CMAKE_CURRENT_LIST_DIR}/release_source.cmake
    BYPRODUCTS ${release_dir}/${source}.tar.gz VERBATIM)

set(packages "")
set(names "")
set(releases "")
foreach(architecture ${architectures})
    list(APPEND releases ${architecture_${architecture}_release})
endforeach()
list(REMOVE_DUPLICATES releases)
foreach(release ${releases})
    set(built "")
    set(outputs "")
    foreach(architecture ${architectures})
        if(architecture_${architecture}_release STREQUAL release)
            list(APPEND built ${architecture})
            set(name ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${architecture}.deb)
            list(APPEND names ${name})
            list(APPEND outputs ${release_dir}/${name})
        endif()
    endforeach()
    # The chroot's own architecture first, whether its package is built
    # there or not.
    set(chroot_architectures ${own} ${built})
    list(REMOVE_DUPLICATES chroot_architectures)
    list(JOIN chroot_architectures "," chroot_architectures)
    list(JOIN built "," built)
    add_custom_command(OUTPUT ${outputs}
        COMMAND ${CMAKE_SOURCE_DIR}/tools/chroot
            --architecture=${chroot_architectures} --share=${release_dir}
            ${release}
            "tools/setup release-build && cmake -DSOURCE=/shared/${source}.tar.gz -DARCHITECTURES=${built} -P cmake/release_build.cmake"
        DEPENDS release_source ${release_dir}/${source}.tar.gz VERBATIM)
    list(APPEND packages ${outputs})
endforeach()

add_custom_command(OUTPUT ${release_dir}/SHA256SUMS
    COMMAND sha256sum ${source}.tar.gz ${names} > SHA256SUMS
    DEPENDS release_source ${release_dir}/${source}.tar.gz ${packages}
    WORKING_DIRECTORY ${release_dir})
add_custom_target(release ALL DEPENDS ${release_dir}/SHA256SUMS)
