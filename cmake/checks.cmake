# Checks of the pages and sources themselves, each where its tool was
# found. They hold with the tools of every Debian release from 11 on.
file(GLOB cpp_files CONFIGURE_DEPENDS ${program_sources} tests/*.cpp
    tests/*.h bench/*.cpp)
if(MANDOC)
    add_test(NAME ManualPages.PassMandocLintWithoutWarnings
        COMMAND ${MANDOC} -Tlint -W warning ${manual_pages}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
if(CLANG_FORMAT)
    add_test(NAME Sources.AreAllFormattedByClangFormat
        COMMAND ${CLANG_FORMAT} --dry-run --Werror ${cpp_files}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
if(CLANG_TIDY)
    # A file a test, so that ctest runs them side by side.
    foreach(source ${program_sources} ${support_sources} tests/main.cpp)
        add_test(
            NAME Sources.OfTheProgramsAndTheirSupportEachPassClangTidy/${source}
            COMMAND ${CLANG_TIDY} --quiet -p ${CMAKE_BINARY_DIR} ${source}
            WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    endforeach()
endif()
if(CPPCHECK)
    # shmat reports failure as the address (void *)-1, which only such a
    # cast can name.
    set(cppcheck_options --quiet --error-exitcode=1 --std=c++20 --language=c++
        --library=posix --enable=warning,style,performance
        --suppress=intToPointerCast)
    # From 2.11 on, cppcheck follows only so many branches unless told to
    # follow them all, and says so.
    execute_process(COMMAND ${CPPCHECK} --version OUTPUT_VARIABLE version)
    string(REGEX MATCH "[0-9]+\\.[0-9]+" version "${version}")
    if(version VERSION_GREATER_EQUAL 2.11)
        list(APPEND cppcheck_options --check-level=exhaustive)
    endif()
    add_test(NAME Sources.OfTheProgramsPassCppcheck
        COMMAND ${CPPCHECK} ${cppcheck_options} ${program_sources}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
