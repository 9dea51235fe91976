# The Debian releases the project is built and tried in, oldest first, one
# call each: the name that apt and mmdebstrap know it by, then what it is
# to the project, a keyword each.
#   VERSION N     Debian's number of it, by which cmake/architectures.cmake
#                 names it; unstable has none
#   PACKAGES      the first release whose packages are built: where an
#                 architecture's entry names none, its package is built
#                 and tried there, and its cross compiler counted from it
#   STABLE        the newest stable release: the system of a package is
#                 upgraded to it, where an architecture's entry names none
#   OLD_EMULATOR  its qemu-user predates 10.0, which runs every listed
#                 architecture: tools/setup takes it from <name>-backports
#   HARDENING     CI runs its hardening-check on every package's programs
#   JOB STEP...   CI runs .ci/chroot-job in a fresh chroot of it, with
#                 these steps
#   I386_JOB STEP...  and in a chroot of it for i386, a 32-bit system
#
# Sets `releases` to the names, and release_<name>_<field> for each field,
# in lower case; release_of_<number> to the name of each VERSION, and
# release_of_<keyword> to that of PACKAGES and STABLE.
function(release name)
    cmake_parse_arguments(PARSE_ARGV 1 ""
        "PACKAGES;STABLE;OLD_EMULATOR;HARDENING" "VERSION" "JOB;I386_JOB")
    if(_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "releases.cmake: ${name} has ${_UNPARSED_ARGUMENTS}, "
            "no field")
    endif()
    foreach(field VERSION PACKAGES STABLE OLD_EMULATOR HARDENING JOB I386_JOB)
        string(TOLOWER ${field} lower)
        set(release_${name}_${lower} "${_${field}}" PARENT_SCOPE)
    endforeach()
    if(_VERSION)
        set(release_of_${_VERSION} ${name} PARENT_SCOPE)
    endif()
    foreach(role PACKAGES STABLE)
        if(_${role})
            string(TOLOWER ${role} lower)
            set(release_of_${lower} ${name} PARENT_SCOPE)
        endif()
    endforeach()
    set(releases ${releases} ${name} PARENT_SCOPE)
endfunction()
set(releases "")

# Debian 11: its CMake, 3.18, has no presets.
release(bullseye VERSION 11 JOB plain)
# Debian 12: this project's own CI machine's.
release(bookworm VERSION 12 PACKAGES OLD_EMULATOR
    JOB readme without_user_namespaces
    I386_JOB readme)
release(trixie VERSION 13 STABLE JOB readme)
# Testing, the first release of loong64.
release(forky VERSION 14)
# Unstable: the newest compilers and checks, and the C++ library's
# assertions on without optimisation.
release(sid HARDENING JOB tidy clang package)

# Sets `result` to the name of the release that `named`, a VERSION number
# or PACKAGES or STABLE, stands for; fails where none does.
function(release_named named result)
    string(TOLOWER "${named}" key)
    if(NOT DEFINED release_of_${key})
        message(FATAL_ERROR "releases.cmake has no release ${named}")
    endif()
    set(${result} ${release_of_${key}} PARENT_SCOPE)
endfunction()

# Run as a script, it prints a line a release, each field named, a list's
# words joined by commas, "-" where it has none:
#   name version packages stable old_emulator hardening job i386_job
#     cmake -P cmake/releases.cmake
# tools/releases reads it, for the shell scripts.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    foreach(name ${releases})
        set(row "name=${name}")
        foreach(field version packages stable old_emulator hardening job
                i386_job)
            set(value "${release_${name}_${field}}")
            if(field MATCHES "^(packages|stable|old_emulator|hardening)$")
                if(value)
                    set(value yes)
                else()
                    set(value no)
                endif()
            elseif(NOT value)
                set(value -)
            endif()
            string(REPLACE ";" "," value "${value}")
            string(APPEND row " ${field}=${value}")
        endforeach()
        execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${row}")
    endforeach()
endif()
