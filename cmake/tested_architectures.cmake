# The architectures whose programs the tests start: this machine's own, as
# built here, and any other Debian architecture that TESTED_ARCHITECTURES
# names, each built in a build of its own beside this one, with the same
# flags and link rules, and started through its launcher. One that
# architectures.cmake does not list gets its defaults; the tests that need
# its entry say so and are skipped.
#
# Sets tested_architectures, tested_files (the programs and spies the tests
# start, each made by a rule of this build) and tested_targets (the targets
# that make them), writes the tables the tests
# read (tested/<config>/architectures.inc, and programs.inc, the programs
# that `programs` lists), and adds to missing.
include(cmake/architectures.cmake)

# This build's own architecture: the one whose triplet is the compiler's
# target, less a vendor field (Clang's x86_64-pc-linux-gnu).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE target OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
if(failed OR NOT target)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine failed: ${failed}")
endif()
string(REGEX REPLACE "-(pc|unknown)-" "-" target "${target}")
set(native_architecture "")
foreach(architecture ${architectures})
    if(architecture_${architecture}_triplet STREQUAL target)
        set(native_architecture ${architecture})
    endif()
endforeach()
if(NOT native_architecture)
    # Debian's name for it, as on a Debian machine of that architecture, or
    # the triplet where dpkg does not know it.
    execute_process(COMMAND dpkg-architecture -t ${target} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE native_architecture ERROR_QUIET
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT native_architecture)
        set(native_architecture ${target})
    endif()
    architecture(${native_architecture} TRIPLET ${target} UNLISTED)
    message(NOTICE "The compiler builds for ${target} "
        "(${native_architecture}), which no entry of "
        "cmake/architectures.cmake names: the tests of the form of "
        "forktally's update and of the landing pad are skipped")
endif()

set(TESTED_ARCHITECTURES ${native_architecture} CACHE STRING
    "The Debian architectures whose programs the tests start; foreign: all of cmake/architectures.cmake but this machine's own, and those whose cross compiler this machine's Debian release lacks")
set(tested_architectures ${TESTED_ARCHITECTURES})
if(tested_architectures STREQUAL "foreign")
    set(tested_architectures "")
    foreach(architecture ${architectures})
        architecture_compiler_here(${architecture} compiler)
        if(architecture STREQUAL native_architecture)
            continue()
        elseif(compiler)
            list(APPEND tested_architectures ${architecture})
        else()
            message(NOTICE "${architecture} is left out: Debian has its "
                "cross compiler from ${architecture_${architecture}_compiler} "
                "on, and this machine runs ${this_release}")
        endif()
    endforeach()
endif()

# C++ raw strings, in braces: {R"(a)", R"(b)"}.
function(cxx_strings variable)
    set(strings "")
    foreach(word ${ARGN})
        list(APPEND strings "R\"(${word})\"")
    endforeach()
    list(JOIN strings ", " strings)
    set(${variable} "{${strings}}" PARENT_SCOPE)
endfunction()

# What a target's compiler and C library give its programs, as the
# compiler says: the file name of the C library they need (libc.so.6, or
# alpha's libc.so.6.1), from the C library's linker script, and whether the
# compiler has a stack protector for the target at all (GCC has none for
# alpha or hppa, and warns where it is asked for one).
function(target_facts compiler libc_variable guards_variable)
    execute_process(COMMAND ${compiler} -print-file-name=libc.so
        OUTPUT_VARIABLE script OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(libc "")
    if(EXISTS "${script}")
        file(READ "${script}" text)
        string(REGEX MATCH "libc\\.so\\.[0-9.]*[0-9]" libc "${text}")
    endif()
    if(NOT libc)
        message(FATAL_ERROR "${compiler} names no C library of its target: "
            "-print-file-name=libc.so gave \"${script}\"")
    endif()
    execute_process(COMMAND ${compiler} -fstack-protector-strong -Werror
            -fsyntax-only -x c++ /dev/null
        RESULT_VARIABLE unguarded OUTPUT_QUIET ERROR_QUIET)
    set(guards true)
    if(unguarded)
        set(guards false)
    endif()
    set(${libc_variable} ${libc} PARENT_SCOPE)
    set(${guards_variable} ${guards} PARENT_SCOPE)
endfunction()

# A row of the table (support::Architecture), each field by its name:
#   NAME        Debian's name of the architecture
#   PROGRAMS    the folder of its programs
#   SPY         the exit-handler spy built with them
#   LAUNCHER    how this machine starts them, if not itself: words
#   OBJDUMP     that reads their code
#   SNPRINTF_CHK   whether forktally calls the checked snprintf: a boolean
#               or a generator expression
#   LIBC        the C library's file name they need
#   GUARDS_STACK   whether their compiler guards a frame with a canary
#   STDBUF      the libstdbuf of their architecture, if this machine has one
# and what the list says of it: the update's form, the landing pad, whether
# it is listed and whether an emulator runs it. Every field but LAUNCHER,
# OBJDUMP and STDBUF must be given; a missing tool is named where the
# configure names all that is missing.
function(add_row)
    cmake_parse_arguments(PARSE_ARGV 0 ""
        "" "NAME;PROGRAMS;SPY;OBJDUMP;SNPRINTF_CHK;LIBC;GUARDS_STACK;STDBUF"
        "LAUNCHER")
    foreach(field NAME PROGRAMS SPY SNPRINTF_CHK LIBC GUARDS_STACK)
        if(NOT DEFINED _${field} OR "${_${field}}" STREQUAL "")
            message(FATAL_ERROR "add_row: no ${field} for ${_NAME}")
        endif()
    endforeach()
    if(_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "add_row: ${_NAME} has ${_UNPARSED_ARGUMENTS}, "
            "no field")
    endif()
    cxx_strings(launcher_words ${_LAUNCHER})
    cxx_strings(atomic ${architecture_${_NAME}_atomic})
    architecture_runs(${_NAME} ${native_architecture} runs)
    set(by_emulator false)
    if(runs STREQUAL "emulated")
        set(by_emulator true)
    endif()
    string(APPEND table "{.name = \"${_NAME}\",\n"
        " .programs = R\"(${_PROGRAMS})\",\n"
        " .atexit_spy = R\"(${_SPY})\",\n"
        " .launcher = ${launcher_words},\n"
        " .objdump = R\"(${_OBJDUMP})\",\n"
        " .atomic_update = ${atomic},\n"
        " .landing_pad = R\"(${architecture_${_NAME}_pad})\",\n"
        " .calls_snprintf_chk = $<IF:${_SNPRINTF_CHK},true,false>,\n"
        " .libc = R\"(${_LIBC})\",\n"
        " .guards_stack = ${_GUARDS_STACK},\n"
        " .stdbuf = R\"(${_STDBUF})\",\n"
        " .listed = ${architecture_${_NAME}_listed},\n"
        " .emulated = ${by_emulator}},\n")
    set(table "${table}" PARENT_SCOPE)
endfunction()

# This machine's programs come first: they are what the benchmark times.
# glibc offers its checked snprintf to C++ only through a GCC extension.
set(table "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(calls_snprintf_chk ${fortified})
else()
    set(calls_snprintf_chk 0)
endif()
target_facts(${CMAKE_CXX_COMPILER} libc guards_stack)
add_row(NAME ${native_architecture} PROGRAMS $<TARGET_FILE_DIR:forktally>
    SPY $<TARGET_FILE:atexit_spy> OBJDUMP ${OBJDUMP}
    SNPRINTF_CHK "${calls_snprintf_chk}" LIBC ${libc}
    GUARDS_STACK ${guards_stack} STDBUF ${LIBSTDBUF})
set(tested_targets ${programs} atexit_spy)
set(tested_files "")
foreach(target ${tested_targets})
    list(APPEND tested_files $<TARGET_FILE:${target}>)
endforeach()

include(ExternalProject)
set(cross_arguments -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})
if(DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
    list(APPEND cross_arguments
        -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR})
endif()
if(CMAKE_GENERATOR MATCHES "Makefiles")
    # make's own command shares its job slots; cmake --build cannot.
    set(cross_build $(MAKE) ${programs} atexit_spy)
else()
    set(cross_build ${CMAKE_COMMAND} --build . --target ${programs} atexit_spy)
endif()
foreach(architecture ${tested_architectures})
    known_architecture(${architecture})
    if(architecture STREQUAL native_architecture)
        continue()
    endif()
    set(triplet ${architecture_${architecture}_triplet})
    set(launcher ${architecture_${architecture}_launcher})

    find_program(CROSS_COMPILER_${architecture} ${triplet}-g++)
    need(${triplet}-g++ CROSS_COMPILER_${architecture})
    find_program(OBJDUMP_${architecture} ${triplet}-objdump)
    need(${triplet}-objdump OBJDUMP_${architecture})
    # A launcher is an emulator, or the loader of the cross C library.
    list(POP_FRONT launcher launcher_program)
    find_program(LAUNCHER_${architecture} ${launcher_program})
    need(${launcher_program} LAUNCHER_${architecture})
    if(LAUNCHER_${architecture})
        execute_process(COMMAND ${LAUNCHER_${architecture}} --version
            RESULT_VARIABLE cannot_run OUTPUT_QUIET ERROR_VARIABLE why)
        if(cannot_run)
            message(FATAL_ERROR "This machine cannot run ${architecture} "
                "programs: ${LAUNCHER_${architecture}} --version failed: "
                "${cannot_run} ${why}")
        endif()
    endif()

    set(programs_dir ${CMAKE_BINARY_DIR}/${architecture})
    list(TRANSFORM programs PREPEND ${programs_dir}/ OUTPUT_VARIABLE byproducts)
    set(spy ${programs_dir}/${CMAKE_SHARED_MODULE_PREFIX}atexit_spy${CMAKE_SHARED_MODULE_SUFFIX})
    ExternalProject_Add(programs_${architecture}
        SOURCE_DIR ${CMAKE_SOURCE_DIR}
        BINARY_DIR ${programs_dir}
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/debian-cross.cmake
            -DDEBIAN_ARCHITECTURE=${architecture} ${cross_arguments}
        BUILD_COMMAND ${cross_build}
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS ${byproducts} ${spy})
    list(APPEND tested_files ${byproducts} ${spy})
    list(APPEND tested_targets programs_${architecture})
    set(libc libc.so.6)
    set(guards_stack true)
    if(CROSS_COMPILER_${architecture})
        target_facts(${CROSS_COMPILER_${architecture}} libc guards_stack)
    endif()
    add_row(NAME ${architecture} PROGRAMS ${programs_dir} SPY ${spy}
        LAUNCHER ${LAUNCHER_${architecture}} ${launcher}
        OBJDUMP "${OBJDUMP_${architecture}}" SNPRINTF_CHK "${optimising}"
        LIBC ${libc} GUARDS_STACK ${guards_stack})
endforeach()

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tested/$<CONFIG>/architectures.inc
    CONTENT "// Made by the build: the programs the tests start.\n${table}")

# The rows of support::Program, from the list `programs`.
set(rows "")
foreach(program ${programs})
    string(APPEND rows "{.name = \"${program}\",\n"
        " .guarded = ${program_${program}_guarded},\n"
        " .formats = ${program_${program}_formats}},\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tested/$<CONFIG>/programs.inc
    CONTENT "// Made by the build: the programs, as \`programs\` lists them.\n${rows}")
