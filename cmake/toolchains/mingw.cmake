# Cross-builds for Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work); included by mingw-i686.cmake and mingw-x86_64.cmake, which name the
# processor. OpenSSL and pugixml come from DRAVO_DEPS_PREFIX, where
# scripts/build-windows.sh installs them.
set(CMAKE_SYSTEM_NAME Windows)

set(DRAVO_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${DRAVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRAVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DRAVO_MINGW_TRIPLE}-windres)

# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DRAVO_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVO_MINGW_TRIPLE} ${DRAVO_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
