/*
 * Carries out the platform's calls inside the test process, with dlopen, dlsym and dlclose behind
 * the loader functions. RtPrintf, Sleep and the loader leave their results in one shared State
 * that Host exposes, while failed loads and lookups set the code that GetLastError returns.
 */
#include "sim_platform.h"

#include "main_runner.h"
#include "platform/rt_platform.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace simhost {
namespace {

State g_state;
std::mutex g_lock;  // the simulator may print through callbacks of its own threads
// Kept per thread and written only on failure, so a successful call leaves the earlier code in
// place.
thread_local uint32_t t_ulLastError = 0;

}  // namespace

State& Host() { return g_state; }

uint32_t RunMain() { return mainrun::RunMorzMain(); }

}  // namespace simhost

using simhost::g_state;

int RtPrintf(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    va_list apCopy;
    // Measuring the length uses up ap, so the pass that writes the text needs its own copy.
    va_copy(apCopy, ap);
    int n = std::vsnprintf(nullptr, 0, szFormat, ap);
    va_end(ap);
    if (n < 0) {
        va_end(apCopy);
        return n;
    }
    // One extra character holds the terminator: for "ab", n is 2, the buffer 3, and the resize
    // cuts it back to 2.
    std::string z(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&z[0], z.size(), szFormat, apCopy);
    va_end(apCopy);
    z.resize(static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(simhost::g_lock);
    g_state.zOutput += z;
    return n;
}

RtModule LoadLibraryW(const char16_t* szFileName) {
    (void)szFileName;
    void* pv = dlopen(MORZ_SIM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (pv == nullptr) {
        simhost::t_ulLastError = RT_ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    g_state.nLoaded++;
    return static_cast<RtModule>(pv);
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    void* pv = hModule == nullptr ? nullptr : dlsym(hModule, szProcName);
    if (pv == nullptr) {
        simhost::t_ulLastError = RT_ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    RtProc pfn;
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

int FreeLibrary(RtModule hModule) {
    // A null or refused handle returns 0 and leaves the load count unchanged.
    if (hModule == nullptr || dlclose(hModule) != 0) return 0;
    g_state.nLoaded--;
    return 1;
}

uint32_t GetLastError(void) { return simhost::t_ulLastError; }

void Sleep(uint32_t ulMilliseconds) {
    std::lock_guard<std::mutex> lock(simhost::g_lock);
    g_state.aulSleeps.push_back(ulMilliseconds);
}

void ExitProcess(uint32_t ulExitCode) { mainrun::ExitToRunner(ulExitCode); }
