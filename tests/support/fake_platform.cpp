/*
 * Takes the place of the platform layer at link time: the global functions at the end answer the
 * system from one PlatformState, which tests set up before a run and inspect after it. Symbol
 * lookups lead on to the fake driver, and ExitProcess jumps back into the RunMain call that
 * started the system.
 */
#include "fake_platform.h"

#include "fake_driver.h"
#include "main_runner.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace fake {
namespace {

PlatformState g_state;
std::mutex g_outputLock;
// Per thread, as on Windows; successful calls and ResetPlatform leave it alone.
thread_local uint32_t t_ulLastError = 0;
int g_iModuleTag = 0;

}  // namespace

PlatformState& Platform() { return g_state; }

void ResetPlatform() {
    std::lock_guard<std::mutex> lock(g_outputLock);
    g_state = PlatformState();
}

RtModule FakeModule() { return reinterpret_cast<RtModule>(&g_iModuleTag); }

std::string TakeOutput() {
    std::lock_guard<std::mutex> lock(g_outputLock);
    std::string z;
    z.swap(g_state.zOutput);
    return z;
}

uint32_t RunMain(int argc, wchar_t** argv) {
    if (argv == nullptr) return mainrun::RunMorzMain();
    return mainrun::RunMorzMain(argc, argv);
}

}  // namespace fake

using fake::g_state;

int RtPrintf(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    va_list apCopy;
    // The measuring pass uses up ap, so the second pass needs a copy taken beforehand.
    va_copy(apCopy, ap);
    int n = std::vsnprintf(nullptr, 0, szFormat, ap);
    va_end(ap);
    if (n < 0) {
        va_end(apCopy);
        return n;
    }
    // One byte more for the terminator, which the resize drops: a text of 5 characters gets 6
    // bytes, then 5.
    std::string z(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&z[0], z.size(), szFormat, apCopy);
    va_end(apCopy);
    z.resize(static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(fake::g_outputLock);
    g_state.zOutput += z;
    return n;
}

RtModule LoadLibraryW(const char16_t* szFileName) {
    // Recorded before the check, so a refused load shows its name too.
    g_state.zLoadedName = szFileName;
    if (!g_state.bLibraryPresent) {
        fake::t_ulLastError = g_state.ulLoadError;
        return nullptr;
    }
    g_state.nLoads++;
    g_state.nLoaded++;
    return fake::FakeModule();
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    g_state.azLookups.push_back(szProcName);
    RtProc pfn = nullptr;
    if (hModule == fake::FakeModule() && g_state.zMissingEntry != szProcName) {
        pfn = fake::DriverEntryAddress(szProcName);
    }
    if (pfn == nullptr) fake::t_ulLastError = g_state.ulLookupError;
    return pfn;
}

int FreeLibrary(RtModule hModule) {
    g_state.nFrees++;
    // A foreign handle counts in nFrees but leaves nLoaded as it was.
    if (hModule != fake::FakeModule()) return 0;
    g_state.nLoaded--;
    return 1;
}

uint32_t GetLastError(void) { return fake::t_ulLastError; }

void Sleep(uint32_t ulMilliseconds) { g_state.aulSleeps.push_back(ulMilliseconds); }

void ExitProcess(uint32_t ulExitCode) { mainrun::ExitToRunner(ulExitCode); }
