// <windows.h> for the Windows sources of this folder, without the parts that break other
// code: no min/max macros, and no old winsock.h (the socket sources include winsock2.h).
// Never included by a header that other folders see.
#pragma once
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
