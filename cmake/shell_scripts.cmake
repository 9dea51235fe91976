# Run as the test of the shell scripts: finds every shell script of the
# tree as it stands when the test runs, by its first line (a #! line that
# names sh, bash or dash, directly or through env) or a name ending in .sh,
# and runs shellcheck on them all. What a build or a package leaves in the
# tree is not the project's. Fails where it finds none.
#     cmake -DSHELLCHECK=shellcheck -DTOP=. -P cmake/shell_scripts.cmake
get_filename_component(TOP "${TOP}" ABSOLUTE)
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${TOP} ${TOP}/* ${TOP}/.*)
set(files "")
foreach(entry ${entries})
    if(entry MATCHES "^(\\.git|build.*|obj-.*)$")
        continue()
    elseif(IS_DIRECTORY ${TOP}/${entry})
        file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${TOP}
            ${TOP}/${entry}/*)
        list(APPEND files ${found})
    else()
        list(APPEND files ${entry})
    endif()
endforeach()
set(scripts "")
set(shebang "^#![ \t]*(/usr)?/bin/(env[ \t]+(-[^ \t]+[ \t]+)*)?(sh|bash|dash)([ \t]|$)")
foreach(path ${files})
    if(path MATCHES "^debian/(\\.debhelper|process-semantics|tmp)/")
        continue()
    endif()
    file(STRINGS ${TOP}/${path} first_line LIMIT_COUNT 1)
    if(path MATCHES "\\.sh$" OR first_line MATCHES "${shebang}")
        list(APPEND scripts ${path})
    endif()
endforeach()
if(NOT scripts)
    message(FATAL_ERROR "no shell script found under ${TOP}")
endif()
list(JOIN scripts " " shown)
message(STATUS "shellcheck on ${shown}")
execute_process(COMMAND ${SHELLCHECK} ${scripts} WORKING_DIRECTORY ${TOP}
    RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "shellcheck found something, or failed: ${failed}")
endif()
