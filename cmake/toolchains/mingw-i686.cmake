# 32-bit Windows, the driver's target (the SCADA host is a 32-bit process).
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
# ctest starts every test program through Wine's 32-bit loader.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
