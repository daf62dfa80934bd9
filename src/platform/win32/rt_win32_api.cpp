/*
** The Win32 side of the platform layer's wrappers (rt_win32_api.h): the
** only file of the program that includes <windows.h>.
*/
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "rt_win32_api.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* Serialises whole writes to standard output. An SRWLOCK needs no
** initialisation call, so it is ready before any constructor runs. */
SRWLOCK g_tOutputLock = SRWLOCK_INIT;

/* The loader's safe search: the application's directory, then the system
** directories; never the current directory nor PATH. */
constexpr DWORD kulSafeSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

/* Whether an exported address lies in committed executable memory, as
** code does; a name exported as data does not. */
bool IsExecutable(FARPROC pfn) {
    MEMORY_BASIC_INFORMATION tInfo;
    void* pv = nullptr;
    std::memcpy(&pv, &pfn, sizeof(pv));
    if (VirtualQuery(pv, &tInfo, sizeof(tInfo)) == 0 || tInfo.State != MEM_COMMIT) {
        return false;
    }
    const DWORD ulExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return (tInfo.Protect & ulExecute) != 0;
}

DWORD WINAPI FlushStreams(void*) {
    std::fflush(nullptr);
    return 0;
}

}  // namespace

extern "C" {

void RtWinStartup(void) {
    _setmode(_fileno(stdout), _O_BINARY);
}

int RtWinWriteOut(const char* pch, size_t n) {
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    if (hOut == nullptr || hOut == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int iResult = 0;
    AcquireSRWLockExclusive(&g_tOutputLock);
    while (n > 0) {
        /* WriteFile takes a DWORD count; a pipe may also accept less than
        ** asked, so write the rest until everything is out. */
        DWORD ulChunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD ulDone = 0;
        if (!WriteFile(hOut, pch, ulChunk, &ulDone, nullptr)) {
            iResult = -1;
            break;
        }
        if (ulDone == 0) {
            /* A pipe switched to non-blocking mode (by a driver, say)
            ** takes nothing while it is full: wait for the reader, as the
            ** POSIX build does, and lose nothing. */
            ::Sleep(1);
            continue;
        }
        pch += ulDone;
        n -= ulDone;
    }
    ReleaseSRWLockExclusive(&g_tOutputLock);
    return iResult;
}

void* RtWinLoadLibrary(const char16_t* szFileName) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide characters are UTF-16 units");
    std::wstring zName;
    for (const char16_t* p = szFileName; *p != 0; p++) {
        zName += static_cast<wchar_t>(*p);
    }
    if (zName.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    /* On failure the loader's own last-error code stays as it set it: 126
    ** for a file not found, but 193 for a file that is no DLL, 1114 for a
    ** DLL whose start-up failed, 5 for access denied. */
    return LoadLibraryExW(zName.c_str(), nullptr, kulSafeSearch);
}

RtWinProc RtWinGetProcAddress(void* hModule, const char* szProcName) {
    FARPROC pfnFound = hModule == nullptr ? nullptr : GetProcAddress(static_cast<HMODULE>(hModule), szProcName);
    if (pfnFound != nullptr && !IsExecutable(pfnFound)) {
        pfnFound = nullptr;  /* exported as data: no entry to call */
    }
    if (pfnFound == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    /* FARPROC and RtWinProc are both plain code addresses; copying the
    ** bits keeps the compiler's cast-function-type warning on elsewhere. */
    RtWinProc pfn;
    static_assert(sizeof(pfn) == sizeof(pfnFound), "code addresses differ in size");
    std::memcpy(&pfn, &pfnFound, sizeof(pfn));
    return pfn;
}

int RtWinFreeLibrary(void* hModule) {
    return hModule != nullptr && FreeLibrary(static_cast<HMODULE>(hModule)) ? 1 : 0;
}

uint32_t RtWinGetLastError(void) {
    return GetLastError();
}

void RtWinSleep(uint32_t ulMilliseconds) {
    /* Sleep may wake up to a timer tick early; sleep again for what is
    ** left until the performance counter shows the whole pause. */
    LARGE_INTEGER tFrequency;
    LARGE_INTEGER tStart;
    QueryPerformanceFrequency(&tFrequency);
    QueryPerformanceCounter(&tStart);
    const long long llTicks = (static_cast<long long>(ulMilliseconds) * tFrequency.QuadPart + 999) / 1000;
    DWORD ulLeft = ulMilliseconds;
    for (;;) {
        Sleep(ulLeft);
        LARGE_INTEGER tNow;
        QueryPerformanceCounter(&tNow);
        long long llElapsed = tNow.QuadPart - tStart.QuadPart;
        if (llElapsed >= llTicks) {
            break;
        }
        ulLeft = static_cast<DWORD>(((llTicks - llElapsed) * 1000 + tFrequency.QuadPart - 1) / tFrequency.QuadPart);
        if (ulLeft == 0) {
            ulLeft = 1;
        }
    }
}

int RtWinFlushStreams(uint32_t ulMilliseconds) {
    HANDLE hThread = CreateThread(nullptr, 0, FlushStreams, nullptr, 0, nullptr);
    if (hThread == nullptr) {
        return 0;
    }
    /* A thread still waiting when the time is up stays behind; the process
    ** exit ends it with the others. */
    const bool bDone = WaitForSingleObject(hThread, ulMilliseconds) == WAIT_OBJECT_0;
    CloseHandle(hThread);
    return bDone ? 1 : 0;
}

void RtWinTerminateProcess(uint32_t ulExitCode) {
    TerminateProcess(GetCurrentProcess(), ulExitCode);
    /* TerminateProcess of the current process does not return; should it
    ** fail, the ordinary exit is all that is left. */
    ExitProcess(ulExitCode);
}

}  // extern "C"
