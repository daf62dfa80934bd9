/*
 * Supplies the platform calls the measured system links against, so that it can run inside a
 * benchmark process. A benchmark first picks a source with UseLibraryFile or UseQuietFake;
 * LoadLibraryW then returns either a dlopen handle or the address of a static tag, and
 * GetProcAddress and FreeLibrary tell the two apart by that handle. RunMain drives one run, whose
 * pauses Sleep records until ResetSleeps clears them. Last error and fake depth are kept per
 * thread, while the chosen source and the pause list are shared by the process.
 */
#include "bench_platform.h"
#include "main_runner.h"

#include "binding/morz_driver.h"
#include "platform/rt_platform.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

thread_local int t_iInFake = 0;

namespace {

// A depth rather than a flag, so a nested scope that ends does not clear the mark of the one
// around it. The malloc hooks in morz_bench.cpp count only while the depth is 0.
struct FakeScope {
    FakeScope() { t_iInFake++; }
    ~FakeScope() { t_iInFake--; }
};

const char* g_szLibraryPath = nullptr;
bool g_bQuietFake = false;
int g_iFakeModuleTag = 0;
thread_local uint32_t t_ulLastError = 0;
std::atomic<uint64_t> g_ullSleptMs{0};
// The pauses in the order asked for, as far as they fit (the main thread
// is the only one that pauses).
uint32_t g_aulPauses[256];
size_t g_nPauses = 0;
int g_aiHandleTags[3];

// ---- the quiet fake driver ----------------------------------------------

#define QUIET_ENTRY(ulSlot, ulRank, name, params, args) \
    uint32_t Quiet_##name params {                      \
        FakeScope tScope;                               \
        return 0;                                       \
    }
MORZ_DRIVER_ENTRIES(QUIET_ENTRY)
#undef QUIET_ENTRY

uint32_t QuietDriverOpen(MORZ_HANDLE* ph) {
    // The handles point at separate elements of one static array, so they are non-null and
    // distinct and need no allocation.
    FakeScope tScope;
    *ph = &g_aiHandleTags[0];
    return 0;
}
uint32_t QuietSysdeviceOpen(MORZ_HANDLE, const char*, MORZ_HANDLE* ph) {
    FakeScope tScope;
    *ph = &g_aiHandleTags[1];
    return 0;
}
uint32_t QuietChannelOpen(MORZ_HANDLE, const char*, uint32_t, MORZ_HANDLE* ph) {
    FakeScope tScope;
    *ph = &g_aiHandleTags[2];
    return 0;
}
uint32_t QuietEnumBoards(MORZ_HANDLE, uint32_t ulBoard, uint32_t, BoardInfoRecord*) {
    FakeScope tScope;
    // Only index 0 succeeds, so a caller counting up from 0 finds one board and gets a nonzero
    // status at index 1.
    return ulBoard == 0 ? 0 : 0xC0DE0001u;
}
uint32_t QuietEnumChannels(MORZ_HANDLE, uint32_t, uint32_t ulChannel, uint32_t, ChannelInfoRecord*) {
    FakeScope tScope;
    return ulChannel == 0 ? 0 : 0xC0DE0001u;
}

struct EntryAddress {
    const char* szName;
    RtProc pfn;
};

// These names are also in kaEntries, where the generated stub returns 0 but leaves the handle
// unwritten. GetProcAddress must therefore search this table first.
const EntryAddress kaOverrides[] = {
    {"xDriverOpen", reinterpret_cast<RtProc>(&QuietDriverOpen)},
    {"xSysdeviceOpen", reinterpret_cast<RtProc>(&QuietSysdeviceOpen)},
    {"xChannelOpen", reinterpret_cast<RtProc>(&QuietChannelOpen)},
    {"xDriverEnumBoards", reinterpret_cast<RtProc>(&QuietEnumBoards)},
    {"xDriverEnumChannels", reinterpret_cast<RtProc>(&QuietEnumChannels)},
};

#define QUIET_ADDRESS(ulSlot, ulRank, name, params, args) {#name, reinterpret_cast<RtProc>(&Quiet_##name)},
const EntryAddress kaEntries[] = {MORZ_DRIVER_ENTRIES(QUIET_ADDRESS)};
#undef QUIET_ADDRESS

RtModule FakeModule() { return reinterpret_cast<RtModule>(&g_iFakeModuleTag); }

}  // namespace

void UseLibraryFile(const char* szPath) {
    // Only the pointer is kept: the string must stay valid for every later LoadLibraryW.
    g_szLibraryPath = szPath;
    g_bQuietFake = false;
}

void UseQuietFake() { g_bQuietFake = true; }

uint32_t RunMain() {
    uint32_t ulExitCode = mainrun::RunMorzMain();
    t_iInFake = 0;  // ExitProcess left its scope by the jump
    return ulExitCode;
}

uint64_t SleptMilliseconds() { return g_ullSleptMs.load(); }
void ResetSleeps() {
    g_ullSleptMs = 0;
    g_nPauses = 0;
}

// The pointer leads into the live array, so pauses recorded after a ResetSleeps overwrite what an
// earlier caller still holds; NormalRoadPauses copies the values out.
size_t Pauses(const uint32_t** ppaulPauses) {
    *ppaulPauses = g_aulPauses;
    return g_nPauses;
}

}  // namespace bench

using bench::FakeScope;

int RtPrintf(const char* szFormat, ...) {
    FakeScope tScope;
    char azText[4096];
    va_list ap;
    va_start(ap, szFormat);
    // The result is the full formatted length, even when the text is cut to fit the buffer.
    int n = std::vsnprintf(azText, sizeof(azText), szFormat, ap);
    va_end(ap);
    return n;
}

RtModule LoadLibraryW(const char16_t*) {
    FakeScope tScope;
    if (bench::g_bQuietFake) return bench::FakeModule();
    void* pv = bench::g_szLibraryPath == nullptr ? nullptr : dlopen(bench::g_szLibraryPath, RTLD_NOW | RTLD_LOCAL);
    if (pv == nullptr) bench::t_ulLastError = RT_ERROR_MOD_NOT_FOUND;
    return static_cast<RtModule>(pv);
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    FakeScope tScope;
    if (hModule == bench::FakeModule()) {
        for (const bench::EntryAddress& t : bench::kaOverrides) {
            if (std::strcmp(t.szName, szProcName) == 0) return t.pfn;
        }
        for (const bench::EntryAddress& t : bench::kaEntries) {
            if (std::strcmp(t.szName, szProcName) == 0) return t.pfn;
        }
        bench::t_ulLastError = RT_ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    void* pv = hModule == nullptr ? nullptr : dlsym(hModule, szProcName);
    if (pv == nullptr) {
        bench::t_ulLastError = RT_ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    RtProc pfn;
    // Copies the bits because dlsym yields an object pointer, which standard C++ does not promise
    // to convert to a function pointer.
    std::memcpy(&pfn, &pv, sizeof(pfn));
    return pfn;
}

int FreeLibrary(RtModule hModule) {
    FakeScope tScope;
    // The fake's handle never came from dlopen, so it must not reach dlclose.
    if (hModule == bench::FakeModule()) return 1;
    return hModule != nullptr && dlclose(hModule) == 0 ? 1 : 0;
}

uint32_t GetLastError(void) { return bench::t_ulLastError; }

void Sleep(uint32_t ulMilliseconds) {
    bench::g_ullSleptMs += ulMilliseconds;
    // Once 256 pauses are stored, further ones still add to the sum but are left out of the list.
    if (bench::g_nPauses < sizeof(bench::g_aulPauses) / sizeof(bench::g_aulPauses[0])) {
        bench::g_aulPauses[bench::g_nPauses++] = ulMilliseconds;
    }
}

void ExitProcess(uint32_t ulExitCode) {
    // A plain increment, since the jump out of here would skip a scope's destructor; RunMain sets
    // the depth back to 0.
    bench::t_iInFake++;
    mainrun::ExitToRunner(ulExitCode);
}
