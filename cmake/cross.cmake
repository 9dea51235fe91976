# The programs and the exit-handler spy built for another machine by the
# toolchain file PROGRAMS_TOOLCHAIN_FILE, in a build of their own beside
# this one, with the same flags and link rules. The tests built here start
# them through the emulator the toolchain file names.
#
# Sets tested_<target> for each program and the spy, tested_targets,
# program_launcher and program_objdump, and adds to missing_packages.

# What the toolchain file says, read in a scope of its own, so that none of
# it applies to this build.
function(read_toolchain file)
    include(${file})
    set(cross_compiler ${CMAKE_CXX_COMPILER} PARENT_SCOPE)
    set(cross_emulator ${CMAKE_CROSSCOMPILING_EMULATOR} PARENT_SCOPE)
endfunction()
read_toolchain(${PROGRAMS_TOOLCHAIN_FILE})
# Debian names a cross compiler and its tools by the target: aarch64-linux-gnu-g++.
string(REGEX REPLACE "-g\\+\\+$" "" cross_triple ${cross_compiler})

find_program(CROSS_COMPILER ${cross_compiler})
need(g++-${cross_triple} CROSS_COMPILER)
find_program(CROSS_OBJDUMP ${cross_triple}-objdump)
need(binutils-${cross_triple} CROSS_OBJDUMP)
list(POP_FRONT cross_emulator emulator)
find_program(EMULATOR ${emulator})
need(qemu-user EMULATOR)

set(cross_dir ${CMAKE_BINARY_DIR}/${cross_triple})
set(tested_targets cross_programs)
foreach(program ${programs})
    set(tested_${program} ${cross_dir}/${program})
    list(APPEND cross_files ${tested_${program}})
endforeach()
set(tested_atexit_spy ${cross_dir}/${CMAKE_SHARED_MODULE_PREFIX}atexit_spy${CMAKE_SHARED_MODULE_SUFFIX})
list(APPEND cross_files ${tested_atexit_spy})
set(program_launcher ${EMULATOR} ${cross_emulator})
set(program_objdump ${CROSS_OBJDUMP})

include(ExternalProject)
ExternalProject_Add(cross_programs
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${cross_dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROGRAMS_TOOLCHAIN_FILE}
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR>
        --target ${programs} atexit_spy
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${cross_files})
