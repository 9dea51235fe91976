# The release, in build/release, made by Debian's tools from HEAD:
#     tools/setup release && cmake --workflow --preset release
# - The source package, PACKAGE_VERSION.dsc and its tarball, which
#   release_source.cmake makes again on every run, anew where HEAD's bytes
#   changed; where git cannot say what HEAD is, the release fails and
#   leaves no source package. Its version is the one tools/release-version
#   gives HEAD: the newest entry's of debian/changelog for the tree that
#   entry was written for, a snapshot's for any other, whose entry the
#   source package's changelog begins with.
# - Each architecture's binary package and its -dbgsym package, built from
#   the source package by sbuild, with the .buildinfo of each build. Each
#   is built at the first Debian release whose archive has the
#   architecture (RELEASE in architectures.cmake), in a clean chroot made
#   from a tarball of tools/setup's: natively, with the tests run unless
#   DEB_BUILD_OPTIONS says nocheck, where this machine runs the
#   architecture's programs itself, and cross-built with the profiles
#   cross and nocheck elsewhere, as Debian cross-builds.
# - SHA256SUMS over the source and binary packages.
# Two releases of one commit give the same packages and SHA256SUMS; each
# .buildinfo records, besides, when its build ran.
include(cmake/architectures.cmake)
execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE own OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
if(failed OR NOT own)
    message(FATAL_ERROR "dpkg --print-architecture failed: ${failed}")
endif()
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
# The package, as the changelog names it, and the version of HEAD's
# release.
file(STRINGS debian/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^([a-z0-9.+-]+) ")
    message(FATAL_ERROR "debian/changelog begins \"${newest}\", with no "
        "package")
endif()
set(package ${CMAKE_MATCH_1})
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/release-version
    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed OR NOT version)
    message(FATAL_ERROR "tools/release-version failed: ${failed} ${why}")
endif()
set(release_dir ${CMAKE_SOURCE_DIR}/build/release)
set(source ${package}_${version})

add_custom_target(release_source
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DWORK_DIR=${CMAKE_BINARY_DIR}/source -DRELEASE_DIR=${release_dir}
        -DPACKAGE=${package} -DVERSION=${version}
        -P ${CMAKE_CURRENT_LIST_DIR}/release_source.cmake
    BYPRODUCTS ${release_dir}/${source}.dsc ${release_dir}/${source}.tar.xz
    VERBATIM)

set(released ${source}.dsc ${source}.tar.xz)
set(built "")
foreach(architecture ${architectures})
    set(release ${architecture_${architecture}_release})
    architecture_runs(${architecture} ${own} runs)
    architecture_build_chroot(${architecture} ${own} chroot)
    set(sbuild_environment "")
    if(runs STREQUAL natively)
        set(how --arch=${architecture} --chroot=${chroot})
    else()
        set(how --build=${own} --host=${architecture} --profiles=cross,nocheck
            --chroot=${chroot})
        if(architecture_${architecture}_no_crossbuild_essential)
            # What crossbuild-essential-<name> would bring, but dpkg-cross,
            # which a CMake build does not use, and what sbuild's default
            # adds to it.
            set(triplet ${architecture_${architecture}_triplet})
            set(config ${CMAKE_BINARY_DIR}/sbuild/${architecture}.conf)
            file(WRITE ${config} "$crossbuild_core_depends = { \
${architecture} => ['gcc-${triplet}:native', 'g++-${triplet}:native', \
'libc-dev', 'libstdc++-dev'] };\n")
            set(sbuild_environment env SBUILD_CONFIG=${config})
        endif()
    endif()
    set(packages ${package}_${version}_${architecture}.deb
        ${package}-dbgsym_${version}_${architecture}.deb)
    set(files ${packages} ${package}_${version}_${architecture}.buildinfo)
    set(out ${CMAKE_BINARY_DIR}/sbuild/${architecture})
    list(TRANSFORM files PREPEND ${out}/ OUTPUT_VARIABLE made)
    list(TRANSFORM files PREPEND ${release_dir}/ OUTPUT_VARIABLE outputs)
    add_custom_command(OUTPUT ${outputs}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
        COMMAND ${sbuild_environment} sbuild --chroot-mode=unshare ${how} --dist=${release}
            --build-path=/build/${package} --jobs=${cores}
            --no-apt-upgrade --no-apt-distupgrade --no-run-lintian
            --no-run-piuparts --no-run-autopkgtest --build-dir=${out}
            ${release_dir}/${source}.dsc
        COMMAND ${CMAKE_COMMAND} -E copy ${made} ${release_dir}
        DEPENDS release_source ${release_dir}/${source}.dsc
            ${release_dir}/${source}.tar.xz
        COMMENT "sbuild: ${package} ${version} for ${architecture} in a chroot of ${release}"
        VERBATIM)
    list(APPEND released ${packages})
    list(APPEND built ${outputs})
endforeach()

add_custom_command(OUTPUT ${release_dir}/SHA256SUMS
    COMMAND sha256sum ${released} > SHA256SUMS
    DEPENDS release_source ${release_dir}/${source}.dsc
        ${release_dir}/${source}.tar.xz ${built}
    WORKING_DIRECTORY ${release_dir})
add_custom_target(release ALL DEPENDS ${release_dir}/SHA256SUMS)
