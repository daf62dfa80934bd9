/*
** The real-time subsystem's API as the system sees it: console output,
** run-time loading of the driver library, pauses and process exit.
**
** This header is the only view of the operating system that the rest of
** the program has. Each platform implements it once (src/platform/posix,
** src/platform/win32); the tests link their own implementation instead.
** The names are those of the subsystem's API; the types are this layer's
** own so that no system header is needed to use them.
*/
#ifndef MORZ_RT_PLATFORM_H
#define MORZ_RT_PLATFORM_H

#include <cstdint>

#if defined(__MINGW32__)
#define RT_PRINTF_FORMAT(iFmt, iArgs) __attribute__((format(gnu_printf, iFmt, iArgs)))
#elif defined(__GNUC__)
#define RT_PRINTF_FORMAT(iFmt, iArgs) __attribute__((format(printf, iFmt, iArgs)))
#else
#define RT_PRINTF_FORMAT(iFmt, iArgs)
#endif

/* Opaque handle of a loaded library; null means none. */
typedef struct RtModuleTag* RtModule;

/* Address of an exported function as the loader returns it. The type
** "function of no arguments" is the neutral type that every entry is
** converted from (see the binding's one cast helper). */
typedef void (*RtProc)(void);

/* Last-error codes that the loader reports, the target platform's own. */
enum : uint32_t {
    RT_ERROR_MOD_NOT_FOUND  = 126,   /* the library could not be loaded */
    RT_ERROR_PROC_NOT_FOUND = 127    /* the library lacks the named entry */
};

/*
** Format like printf and write the result to the console (standard
** output) in one piece, at once: a line printed from another thread never
** tears it, and nothing waits in a buffer if the process dies afterwards.
** Returns the number of bytes written, or a negative value on failure.
*/
int RtPrintf(const char* szFormat, ...) RT_PRINTF_FORMAT(1, 2);

/*
** Load a library by its UTF-16 file name (NUL-terminated). A bare name is
** looked up in the application's own directory first, then through the
** system loader's standard search, never in the current directory as such.
** Returns the module, or null with GetLastError() set to the loader's own
** code (RT_ERROR_MOD_NOT_FOUND where the platform has no finer one; a
** POSIX build then writes the dynamic loader's reason to standard error).
*/
RtModule LoadLibraryW(const char16_t* szFileName);

/*
** Look up an exported function of a loaded library by name. Returns its
** address, or null with GetLastError() == RT_ERROR_PROC_NOT_FOUND when the
** library itself does not export that name as a function (a name exported
** as data is no entry).
*/
RtProc GetProcAddress(RtModule hModule, const char* szProcName);

/* Unload a library loaded by LoadLibraryW. Returns non-zero on success. */
int FreeLibrary(RtModule hModule);

/* The calling thread's last-error code, as set by the calls above. */
uint32_t GetLastError(void);

/* Pause the calling thread for at least ulMilliseconds. */
void Sleep(uint32_t ulMilliseconds);

/* End the process with the given exit code; never returns. Everything
** printed so far has reached the console when the process ends. */
[[noreturn]] void ExitProcess(uint32_t ulExitCode);

/*
** The system's main routine. The platform's start-up calls it with the
** argument count and the wide-character argument vector; it ends the
** process itself through ExitProcess and never returns.
*/
[[noreturn]] void MorzMain(int argc, wchar_t* argv[]);

#endif /* MORZ_RT_PLATFORM_H */
