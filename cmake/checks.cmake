# Checks of the pages and sources themselves, where LINT asks for them,
# each where its tool was found.
#
# cppcheck, and clang-tidy where TIDY asks for it too, check each C++
# source of the project as it is compiled, and its headers with it, so
# that a build checks again just what it compiles again; a finding fails
# the build, naming the file and the check. cppcheck, which takes a
# fraction of a second, runs before the compiler, and clang-tidy, which
# takes seconds, beside it (tools/compile-and-tidy), the longer of the two
# setting the time. The targets linted are every one that this build
# compiles, as the build lists them, so that none is left out.
get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
set(linted_targets "")
foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        list(APPEND linted_targets ${target})
    endif()
endforeach()
if(NOT linted_targets)
    message(FATAL_ERROR "The build lists no target to lint")
endif()
if(TIDY AND CLANG_TIDY)
    set_property(TARGET ${linted_targets} PROPERTY CXX_COMPILER_LAUNCHER
        ${CMAKE_SOURCE_DIR}/tools/compile-and-tidy ${CLANG_TIDY}
        ${CMAKE_BINARY_DIR})
endif()
if(CPPCHECK)
    # shmat reports failure as the address (void *)-1, which only such a
    # cast can name. A test's table is read through GetParam(), which
    # cppcheck does not follow: to it, the table's members go unused. The
    # rows of such a table are aggregates, and a member a row leaves out is
    # value-initialized, never undefined. A plain loop reads as well as an
    # algorithm with a lambda. readdir is safe on a stream of one's own,
    # and readdir_r is deprecated. check() hands back the descriptor it is
    # given, which cppcheck takes for one it drops, and exec's arguments
    # must be the char * of strings that are not const.
    set(cppcheck_command ${CPPCHECK} --quiet --error-exitcode=1 --std=c++20
        --language=c++ --library=posix --library=googletest
        --enable=warning,style,performance --suppress=intToPointerCast
        --suppress=unusedStructMember --suppress=uninitMemberVarNoCtor
        --suppress=useStlAlgorithm --suppress=readdirCalled
        --suppress=leakNoVarFunctionCall:*/tests/support/outputs.cpp
        --suppress=leakNoVarFunctionCall:*/tests/support/start.cpp
        --suppress=constVariableReference:*/tests/support/start.cpp)
    execute_process(COMMAND ${CPPCHECK} --version OUTPUT_VARIABLE version)
    string(REGEX MATCH "[0-9]+\\.[0-9]+" version "${version}")
    # Debian 11's cppcheck (2.3) takes each designated initializer for a
    # variable that is assigned and never read; Debian 12's (2.10) does not.
    if(version VERSION_LESS 2.10)
        list(APPEND cppcheck_command --suppress=unreadVariable)
    endif()
    # From 2.11 on, cppcheck follows only so many branches unless told to
    # follow them all, and says so.
    if(version VERSION_GREATER_EQUAL 2.11)
        list(APPEND cppcheck_command --check-level=exhaustive)
    endif()
    set_property(TARGET ${linted_targets} PROPERTY CXX_CPPCHECK
        ${cppcheck_command})
endif()

if(MANDOC)
    add_test(NAME ManualPages.PassMandocLintWithoutWarnings
        COMMAND ${MANDOC} -Tlint -W warning ${manual_pages}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
if(SHELLCHECK)
    # Every shell script of the tree, found when the test runs.
    add_test(NAME ShellScripts.PassShellcheckWithoutAFinding
        COMMAND ${CMAKE_COMMAND} -DSHELLCHECK=${SHELLCHECK}
            -DTOP=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/shell_scripts.cmake)
    # The longest test: started first, it is not the last to end.
    set_tests_properties(ShellScripts.PassShellcheckWithoutAFinding
        PROPERTIES COST 1000)
endif()
if(CLANG_FORMAT)
    file(GLOB_RECURSE cpp_files CONFIGURE_DEPENDS tests/*.cpp tests/*.h)
    list(APPEND cpp_files ${program_sources})
    file(GLOB bench_files CONFIGURE_DEPENDS bench/*.cpp)
    list(APPEND cpp_files ${bench_files})
    add_test(NAME Sources.AreAllFormattedByClangFormat
        COMMAND ${CLANG_FORMAT} --dry-run --Werror ${cpp_files}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
