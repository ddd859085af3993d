# 64-bit Windows: the same sources for Wine's 64-bit loader, which runs where the kernel
# runs no 32-bit programs (and so no 32-bit Wine); the unit tests run here in that case.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
# Debian's wine64 package installs its loader here, not on PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
