# Read by cpack as it packages. dpkg-shlibdeps works out the dependencies
# of a cross build's programs from the libc6 of its architecture, which
# multiarch installs beside this machine's own.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()

# Every time in the package is that of the changelog's newest entry, as
# Debian takes it, unless SOURCE_DATE_EPOCH already says another. It holds
# in a release tarball as in a clone. Only the Debian package needs
# dpkg-parsechangelog (from dpkg-dev, which works out its dependencies
# too); another archive goes without.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_DPKG_PARSECHANGELOG)
    execute_process(
        COMMAND ${CPACK_DPKG_PARSECHANGELOG} -l ${CPACK_CHANGELOG} -S Timestamp
        OUTPUT_VARIABLE timestamp OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed OR NOT timestamp MATCHES "^[0-9]+$")
        message(FATAL_ERROR "dpkg-parsechangelog cannot read the time of "
            "${CPACK_CHANGELOG}: ${failed} ${why}")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${timestamp})
elseif(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    if(CPACK_GENERATOR STREQUAL "DEB")
        message(FATAL_ERROR "The Debian package needs dpkg-dev, which "
            "tools/setup package installs")
    endif()
    message(NOTICE "No dpkg-parsechangelog (dpkg-dev): the archive's times "
        "are those of the build, not the changelog's")
endif()
