/*
** The few Win32 calls that the platform layer needs, behind names of their
** own and plain C types.
**
** rt_platform.h declares functions that bear the Win32 API's names with
** this layer's own types, so it cannot share a translation unit with
** <windows.h>. rt_win32.cpp implements rt_platform.h through the wrappers
** declared here; rt_win32_api.cpp implements them with <windows.h>. This
** header includes neither.
*/
#ifndef MORZ_RT_WIN32_API_H
#define MORZ_RT_WIN32_API_H

#include <cstddef>
#include <cstdint>

extern "C" {

/* A function address as the loader returns it (the same type as RtProc). */
typedef void (*RtWinProc)(void);

/* Standard output to binary mode for the C streams too, so that nothing
** printed through them gains carriage returns. Called once at start-up. */
void RtWinStartup(void);

/* Write all n bytes to the standard output handle as one locked write, so
** that another thread's bytes never fall in between. Returns 0 on success,
** -1 when the handle refuses them. */
int RtWinWriteOut(const char* pch, size_t n);

/* LoadLibraryExW of the UTF-16 name, searching the application's directory
** and the system directories only. Null on failure, with the thread's last
** error as the loader set it (126 not found, 193 no DLL, 1114 start-up
** failed, 5 access denied, ...). */
void* RtWinLoadLibrary(const char16_t* szFileName);

/* GetProcAddress of a function: null with the last error set to 127 when
** the name is not exported, or exported at an address that is not
** executable (data). */
RtWinProc RtWinGetProcAddress(void* hModule, const char* szProcName);

/* FreeLibrary; non-zero on success. */
int RtWinFreeLibrary(void* hModule);

/* The calling thread's last-error code. */
uint32_t RtWinGetLastError(void);

/* Pause for at least ulMilliseconds, measured on the performance counter. */
void RtWinSleep(uint32_t ulMilliseconds);

/* Flush the C streams on a thread of its own and wait for that at most
** ulMilliseconds, so that a stream lock held for good by another thread (a
** driver's) never stops the caller. Returns 1 when the flush completed. */
int RtWinFlushStreams(uint32_t ulMilliseconds);

/* TerminateProcess of this process: ends every thread at once and runs no
** exit handlers of any library (nor the C runtime's). */
[[noreturn]] void RtWinTerminateProcess(uint32_t ulExitCode);

}  // extern "C"

#endif /* MORZ_RT_WIN32_API_H */
