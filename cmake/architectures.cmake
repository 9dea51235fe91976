# The Debian release architectures the programs are built and tested for,
# one call each: Debian's name, then only what differs from the defaults.
#   TRIPLET   Debian's GNU triplet, which names the cross compiler
#             (g++-<triplet>) and the target's tree (/usr/<triplet>)
#             (default: <name>-linux-gnu)
#   FLAGS     compiler flags the architecture needs beyond the common ones
#   LAUNCHER  how this machine starts its programs, where it cannot run them
#             itself (default: qemu-user's program for the triplet's cpu,
#             -L /usr/<triplet>)
#   ATOMIC    forktally's one indivisible update as its disassembly shows it:
#             patterns, each matching exactly one "function: instruction"
#   PAD       the landing pad for indirect branches that begins main, where
#             the architecture has one
# The releases are named by their numbers in cmake/releases.cmake:
#   RELEASE   the first Debian release whose archive has it, where its
#             package is built and tried (default: the releases' PACKAGES)
#   LAST      the last stable Debian release whose archive has it, to
#             which its package's system is upgraded, or RELEASE where no
#             stable release has it (default: the releases' STABLE)
#   COMPILER  the first Debian release that has its cross compiler
#             (default: the releases' PACKAGES)
#   NO_CROSSBUILD_ESSENTIAL
#             Debian has no crossbuild-essential-<name>, which sbuild
#             installs to cross-build: it is given the compiler by name
#
# Sets `architectures` to the names, and architecture_<name>_<field> for
# each field, in lower case, a release by its name; UNLISTED, for an
# architecture that has no call here, leaves it out of `architectures`.
include(${CMAKE_CURRENT_LIST_DIR}/releases.cmake)
function(architecture name)
    cmake_parse_arguments(PARSE_ARGV 1 ""
        "UNLISTED;NO_CROSSBUILD_ESSENTIAL"
        "TRIPLET;RELEASE;LAST;COMPILER"
        "FLAGS;LAUNCHER;ATOMIC;PAD")
    if(_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "architectures.cmake: ${name} has "
            "${_UNPARSED_ARGUMENTS}, no field")
    endif()
    if(NOT _TRIPLET)
        set(_TRIPLET ${name}-linux-gnu)
    endif()
    foreach(field RELEASE LAST COMPILER)
        if(NOT _${field})
            set(_${field} STABLE)
            if(NOT field STREQUAL LAST)
                set(_${field} PACKAGES)
            endif()
        endif()
        release_named(${_${field}} _${field})
    endforeach()
    string(REGEX REPLACE "-.*" "" cpu ${_TRIPLET})
    if(NOT _LAUNCHER)
        # qemu-user names some CPUs its own way.
        string(REGEX REPLACE "^i[3-6]86$" "i386" emulated ${cpu})
        string(REGEX REPLACE "^powerpc" "ppc" emulated ${emulated})
        set(_LAUNCHER qemu-${emulated} -L /usr/${_TRIPLET})
    endif()
    foreach(field TRIPLET RELEASE LAST COMPILER FLAGS LAUNCHER ATOMIC PAD
            NO_CROSSBUILD_ESSENTIAL)
        string(TOLOWER ${field} lower)
        set(architecture_${name}_${lower} "${_${field}}" PARENT_SCOPE)
    endforeach()
    set(architecture_${name}_cpu ${cpu} PARENT_SCOPE)
    if(_UNLISTED)
        set(architecture_${name}_listed false PARENT_SCOPE)
    else()
        set(architecture_${name}_listed true PARENT_SCOPE)
        set(architectures ${architectures} ${name} PARENT_SCOPE)
    endif()
endfunction()
set(architectures "")

# Makes sure that the Debian architecture `name` has its fields: those of
# its call below, or, for one that has none, the defaults, with the triplet
# that Debian's dpkg-architecture gives it. Fails where dpkg knows no such
# architecture.
macro(known_architecture name)
    if(NOT DEFINED architecture_${name}_triplet)
        execute_process(COMMAND dpkg-architecture -a ${name}
                -qDEB_HOST_GNU_TYPE
            OUTPUT_VARIABLE unlisted_triplet ERROR_VARIABLE why
            RESULT_VARIABLE unknown OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(unknown)
            message(FATAL_ERROR "${name} is no Debian architecture that "
                "dpkg-architecture knows: ${why}")
        endif()
        architecture(${name} TRIPLET ${unlisted_triplet} UNLISTED)
    endif()
endmacro()

# Sets `result` to how this machine, whose own architecture is `own`, runs
# the programs of architecture `name`: "natively" (its own architecture, or
# through the loader of the cross C library) or "emulated".
function(architecture_runs name own result)
    set(runs natively)
    if(NOT name STREQUAL own AND
            architecture_${name}_launcher MATCHES "^qemu-")
        set(runs emulated)
    endif()
    set(${result} ${runs} PARENT_SCOPE)
endfunction()

# Sets `result` to the chroot, <release>-<architecture>, in which sbuild
# builds the package of architecture `name` on this machine, whose own is
# `own`: of its first release, and of its own architecture where this
# machine runs its programs natively, of this machine's, to cross-build
# in, elsewhere.
function(architecture_build_chroot name own result)
    architecture_runs(${name} ${own} runs)
    set(chroot ${architecture_${name}_release}-${own})
    if(runs STREQUAL natively)
        set(chroot ${architecture_${name}_release}-${name})
    endif()
    set(${result} ${chroot} PARENT_SCOPE)
endfunction()

# This machine's Debian release, as its os-release names it; unstable's
# names the next release. Where it names none of the list's, the newest.
set(this_release "")
if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release this_release REGEX "^VERSION_CODENAME=")
    string(REGEX REPLACE "^VERSION_CODENAME=\"?([a-z]*)\"?$" "\\1"
        this_release "${this_release}")
endif()
list(FIND releases "${this_release}" known)
if(known EQUAL -1)
    list(GET releases -1 this_release)
endif()

# Sets `result` to whether this machine's Debian release has the cross
# compiler of architecture `name`: "yes" or "no".
function(architecture_compiler_here name result)
    list(FIND releases ${this_release} here)
    list(FIND releases ${architecture_${name}_compiler} first)
    set(has yes)
    if(here LESS first)
        set(has no)
    endif()
    set(${result} ${has} PARENT_SCOPE)
endfunction()

# amd64 and i386: a locked exchange-and-add. arm64: libgcc's helper, which
# takes LDADDAL where the processor has the ARMv8.1 atomics and an exclusive
# load and store where not. armel (ARMv5, no exclusive loads): a call of
# libgcc's helper, which loops on the compare-and-swap the kernel maps at
# 0xffff0fc0; an optimising build adds the increment in the helper.
# qemu-i386 7.2 hangs in the child of a dynamically linked program's fork,
# and the kernel runs i386 programs itself: through their loader.
architecture(amd64 TRIPLET x86_64-linux-gnu
    ATOMIC ": lock xadd " PAD "^endbr64$")
architecture(arm64 TRIPLET aarch64-linux-gnu
    ATOMIC ": bl .*<__aarch64_ldadd4_acq_rel>$"
        "^__aarch64_ldadd4_acq_rel: ldaddal " "^__aarch64_ldadd4_acq_rel: ldaxr "
        "^__aarch64_ldadd4_acq_rel: stlxr "
    PAD "^(paciasp|bti)")
architecture(armel TRIPLET arm-linux-gnueabi
    ATOMIC ": bl .*<__sync_(add_and_fetch|fetch_and_add)_4>$")
architecture(armhf TRIPLET arm-linux-gnueabihf ATOMIC ": ldrex " ": strex ")
architecture(i386 TRIPLET i686-linux-gnu
    LAUNCHER /usr/i686-linux-gnu/lib/ld-linux.so.2
        --library-path /usr/i686-linux-gnu/lib
    ATOMIC ": lock xadd " PAD "^endbr32$")
architecture(mips64el TRIPLET mips64el-linux-gnuabi64 ATOMIC ": ll " ": sc "
    LAST 12)
architecture(mipsel TRIPLET mipsel-linux-gnu ATOMIC ": ll " ": sc " LAST 12)
architecture(ppc64el TRIPLET powerpc64le-linux-gnu
    ATOMIC ": lwarx " ": stwcx[.] ")
architecture(s390x ATOMIC ": laa ")
architecture(riscv64 ATOMIC ": amoadd[.]w" RELEASE 13)
# loong64: in no stable release; testing, Debian 14, is the first to have
# it, with everything its package builds and is tried with. Its cross
# compiler came with Debian 13, and qemu-user runs its programs from 10.0 on.
architecture(loong64 TRIPLET loongarch64-linux-gnu ATOMIC ": amadd_db[.]w "
    RELEASE 14 LAST 14 COMPILER 13 NO_CROSSBUILD_ESSENTIAL)

# Run as a script, it prints a line an architecture, each field named:
#   name         Debian's name
#   triplet      its GNU triplet
#   release      the first release whose archive has it
#   last         the last release to which its package's system is upgraded
#   runs         how this machine runs its programs: natively or emulated
#   compiler     whether this machine's release has its cross compiler:
#                yes or no
#   compiler_from  the first Debian release that has its cross compiler
#   chroot       the chroot its package is built in, <release>-<architecture>
#   emulator     the emulator that runs its programs here, qemu-<cpu>, or
#                "none" where this machine runs them itself
#     cmake -P cmake/architectures.cmake
# tools/architectures reads it, for the shell scripts.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    execute_process(COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE own OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed)
    if(failed OR NOT own)
        message(FATAL_ERROR "dpkg --print-architecture failed: ${failed}")
    endif()
    foreach(name ${architectures})
        architecture_runs(${name} ${own} runs)
        architecture_compiler_here(${name} compiler)
        architecture_build_chroot(${name} ${own} chroot)
        set(emulator none)
        if(runs STREQUAL "emulated")
            list(GET architecture_${name}_launcher 0 emulator)
        endif()
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo "name=${name} \
triplet=${architecture_${name}_triplet} \
release=${architecture_${name}_release} last=${architecture_${name}_last} \
runs=${runs} compiler=${compiler} \
compiler_from=${architecture_${name}_compiler} chroot=${chroot} \
emulator=${emulator}")
    endforeach()
endif()
