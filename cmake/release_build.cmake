# Builds, from the source tarball SOURCE, the Debian package of each of
# ARCHITECTURES, into the tarball's folder. Run in a chroot that
# release.cmake starts, whose dpkg has those architectures:
#     cmake -DSOURCE=/shared/process-semantics-1.0.0.tar.gz \
#         -DARCHITECTURES=amd64,armhf -P cmake/release_build.cmake
get_filename_component(release_dir ${SOURCE} DIRECTORY)
get_filename_component(source ${SOURCE} NAME)
string(REGEX REPLACE "\\.tar\\.gz$" "" source ${source})
set(work /tmp/release)

# Each step must succeed.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
    if(failed)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command}: ${failed}")
    endif()
endfunction()

cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
file(MAKE_DIRECTORY ${work})
run(tar -xzf ${SOURCE} -C ${work})
string(REPLACE "," ";" ARCHITECTURES "${ARCHITECTURES}")
foreach(architecture ${ARCHITECTURES})
    set(build ${work}/${architecture})
    run(${CMAKE_COMMAND} -S ${work}/${source} -B ${build}
        -DCMAKE_TOOLCHAIN_FILE=${work}/${source}/cmake/debian-cross.cmake
        -DDEBIAN_ARCHITECTURE=${architecture} -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DREPRODUCIBLE=ON)
    run(${CMAKE_COMMAND} --build ${build} --target package --parallel ${cores})
    file(GLOB package ${build}/*.deb)
    file(COPY ${package} DESTINATION ${release_dir})
endforeach()
