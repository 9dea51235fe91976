# Builds for a Debian architecture, one of architectures.cmake or any other
# that dpkg knows, with Debian's cross compiler for it, g++-<triplet>:
#     cmake -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
#         -DDEBIAN_ARCHITECTURE=armhf
include(${CMAKE_CURRENT_LIST_DIR}/architectures.cmake)
if(NOT DEBIAN_ARCHITECTURE)
    message(FATAL_ERROR "DEBIAN_ARCHITECTURE names no architecture")
endif()
known_architecture(${DEBIAN_ARCHITECTURE})
# The compiler checks of a build are projects of their own, which read this
# file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEBIAN_ARCHITECTURE)

set(triplet ${architecture_${DEBIAN_ARCHITECTURE}_triplet})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${architecture_${DEBIAN_ARCHITECTURE}_cpu})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
list(JOIN architecture_${DEBIAN_ARCHITECTURE}_flags " " flags)
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
# Libraries and headers from the target's tree, programs from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${architecture_${DEBIAN_ARCHITECTURE}_launcher})
