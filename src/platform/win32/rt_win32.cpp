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
#include <cstdio>
#include <vector>

static_assert(sizeof(RtProc) == sizeof(RtWinProc), "the loader's address types agree");

namespace {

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
    /* RtPrintf writes through; flush the C streams in case anything (a
    ** driver library, say) printed through them. */
    std::fflush(nullptr);
    RtWinExitProcess(ulExitCode);
}

/* The start-up: the C runtime calls wmain (linked with -municode) with the
** wide argument vector, which goes to the system's main routine as is. */
extern "C" int wmain(int argc, wchar_t* argv[]) {
    RtWinStartup();
    MorzMain(argc, argv);
}
