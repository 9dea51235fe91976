# Read by cpack as it packages: every time in the package is that of the
# changelog's newest entry, as Debian takes it, unless SOURCE_DATE_EPOCH
# already says another. It holds in a release tarball as in a clone.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND dpkg-parsechangelog -l ${CPACK_CHANGELOG} -S Timestamp
        OUTPUT_VARIABLE timestamp OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed OR NOT timestamp MATCHES "^[0-9]+$")
        message(FATAL_ERROR "No SOURCE_DATE_EPOCH, and dpkg-parsechangelog "
            "(from dpkg-dev) cannot read the time of ${CPACK_CHANGELOG}: "
            "${failed} ${why}")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${timestamp})
endif()
