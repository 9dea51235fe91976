# Read by cpack as it packages: every time in the package is the last
# commit's, unless SOURCE_DATE_EPOCH already says another.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git log -1 --format=%ct
        WORKING_DIRECTORY ${CPACK_COMMIT_DIR}
        OUTPUT_VARIABLE last_commit OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR last_commit STREQUAL "")
        message(FATAL_ERROR "No SOURCE_DATE_EPOCH, and no commit to take "
            "the package's time from")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${last_commit})
endif()
