# Checks of the pages and sources themselves, each where its tool was found.
# A check is kept for its tool's versions from the oldest it names on: the
# tools of each Debian release see and format the same code differently.
# With an older tool it stands as a skipped test, whose name says why.

# The version a tool reports: "Debian clang-format version 14.0.6", "Cppcheck 2.10".
function(tool_version variable tool)
    execute_process(COMMAND ${tool} --version OUTPUT_VARIABLE said
        ERROR_QUIET)
    string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" version "${said}")
    set(${variable} "${version}" PARENT_SCOPE)
endfunction()

# add_check(NAME name TOOL tool OLDEST version COMMAND command...)
function(add_check)
    cmake_parse_arguments(PARSE_ARGV 0 "" "" "NAME;TOOL;OLDEST" "COMMAND")
    tool_version(version ${_TOOL})
    if(version VERSION_LESS _OLDEST)
        get_filename_component(tool ${_TOOL} NAME)
        string(REGEX REPLACE "[^A-Za-z0-9]" "" tool ${tool})
        set(skipped ${_NAME}.SkippedFor${tool}${version}OlderThan${_OLDEST})
        add_test(NAME ${skipped} COMMAND ${CMAKE_COMMAND} -E echo
            "skipped: ${_TOOL} ${version} is older than ${_OLDEST}")
        set_tests_properties(${skipped} PROPERTIES
            SKIP_REGULAR_EXPRESSION "^skipped: ")
        message(NOTICE "Skipped: ${_NAME}, kept for ${_TOOL} ${_OLDEST} "
            "and later, not ${version}")
    else()
        add_test(NAME ${_NAME} COMMAND ${_COMMAND}
            WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    endif()
endfunction()

file(GLOB cpp_files CONFIGURE_DEPENDS ${program_sources} tests/*.cpp
    tests/*.h bench/*.cpp)
if(MANDOC)
    add_test(NAME ManualPages.PassMandocLintWithoutWarnings
        COMMAND ${MANDOC} -Tlint -W warning ${manual_pages}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
if(CLANG_FORMAT)
    add_check(NAME Sources.AreAllFormattedByClangFormat TOOL ${CLANG_FORMAT}
        OLDEST 11 COMMAND ${CLANG_FORMAT} --dry-run --Werror ${cpp_files})
endif()
if(CLANG_TIDY)
    # A file a test, so that ctest runs them side by side.
    foreach(source ${program_sources} ${support_sources} tests/main.cpp)
        add_check(
            NAME Sources.OfTheProgramsAndTheirSupportEachPassClangTidy/${source}
            TOOL ${CLANG_TIDY} OLDEST 11
            COMMAND ${CLANG_TIDY} --quiet -p ${CMAKE_BINARY_DIR} ${source})
    endforeach()
endif()
if(CPPCHECK)
    tool_version(cppcheck_version ${CPPCHECK})
    set(cppcheck_options --quiet --error-exitcode=1 --std=c++20 --language=c++
        --library=posix --enable=warning,style,performance
        # shmat reports failure as the address (void *)-1, which only such a
        # cast can name.
        --suppress=intToPointerCast)
    # From 2.11 on, cppcheck follows only so many branches unless told to
    # follow them all, and says so.
    if(cppcheck_version VERSION_GREATER_EQUAL 2.11)
        list(APPEND cppcheck_options --check-level=exhaustive)
    endif()
    add_check(NAME Sources.OfTheProgramsPassCppcheck TOOL ${CPPCHECK}
        OLDEST 2.3 COMMAND ${CPPCHECK} ${cppcheck_options} ${program_sources})
endif()
