/*
** Win32 implementation of the real-time subsystem's API (rt_platform.h),
** for the Windows build that stands in for the target.
**
** The names of rt_platform.h clash with <windows.h>, so this file does not
** include it: every call into the API goes through the wrappers of
** rt_win32_api.h. Like the target's console, RtPrintf writes the report's
** bytes unchanged (no carriage returns are added), so the report is byte
** for byte the one printed on other platforms.
*/
#include "../rt_format.h"
#include "../rt_platform.h"

#include "rt_win32_api.h"

#include <cstdarg>
#include <vector>

static_assert(sizeof(RtProc) == sizeof(RtWinProc), "the loader's address types agree");

namespace {

/* How long the exit waits for the C streams to be flushed: ample for a
** driver's buffered output, yet a driver that holds a stream's lock for
** good delays the exit by no more than this. */
constexpr uint32_t kulFlushWaitMs = 500;

/* One locked WriteFile of the bytes, unchanged, to standard output. */
bool WriteOut(const char* pchText, size_t nText) {
    return RtWinWriteOut(pchText, nText) == 0;
}

}  // namespace

int RtPrintf(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int nText = RtFormatAndWrite(WriteOut, szFormat, ap);
    va_end(ap);
    return nText;
}

RtModule LoadLibraryW(const char16_t* szFileName) {
    return static_cast<RtModule>(RtWinLoadLibrary(szFileName));
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    return RtWinGetProcAddress(hModule, szProcName);
}

int FreeLibrary(RtModule hModule) {
    return RtWinFreeLibrary(hModule);
}

uint32_t GetLastError(void) {
    return RtWinGetLastError();
}

void Sleep(uint32_t ulMilliseconds) {
    RtWinSleep(ulMilliseconds);
}

void ExitProcess(uint32_t ulExitCode) {
    /* RtPrintf writes through, but a driver library may have printed
    ** through the C streams: flush them, on a helper thread, waited for at
    ** most kulFlushWaitMs, since a driver thread may hold a stream's lock
    ** for good and the exit must never wait on the driver. Then the process
    ** is terminated at once, as the POSIX build's _exit does: the ordinary
    ** exit would run the exit handlers of a driver that is still loaded
    ** (its static destructors, the C runtime's own flushing), which may
    ** wait on a lock that one of its threads, ended by the exit, held. */
    RtWinFlushStreams(kulFlushWaitMs);
    RtWinTerminateProcess(ulExitCode);
}

/* The start-up: the C runtime calls wmain (linked with -municode) with the
** wide argument vector, which goes to the system's main routine as is. */
extern "C" int wmain(int argc, wchar_t* argv[]) {
    RtWinStartup();
    MorzMain(argc, argv);
}
