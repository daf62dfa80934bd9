#include "check_platform.h"

#include "check_report.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <chrono>
#include <unistd.h>

#include <cerrno>
#endif

namespace check {

#if defined(_WIN32)

namespace {

std::wstring Widen(const std::string& z) {
    if (z.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, z.data(), static_cast<int>(z.size()), nullptr, 0);
    std::wstring zWide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, z.data(), static_cast<int>(z.size()), &zWide[0], n);
    return zWide;
}

std::string Narrow(const std::wstring& z) {
    if (z.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, z.data(), static_cast<int>(z.size()), nullptr, 0, nullptr, nullptr);
    std::string zNarrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, z.data(), static_cast<int>(z.size()), &zNarrow[0], n, nullptr, nullptr);
    return zNarrow;
}

}  // namespace

bool DriverPathFromEnvironment(std::string* pzPath) {
    DWORD n = GetEnvironmentVariableW(L"MORZ_CHECK_DRIVER", nullptr, 0);
    if (n <= 1) return false;
    std::wstring z(n, L'\0');
    n = GetEnvironmentVariableW(L"MORZ_CHECK_DRIVER", &z[0], n);
    z.resize(n);
    *pzPath = Narrow(z);
    return !pzPath->empty();
}

void* LoadDriver(const std::string& zPath, std::string* pzError) {
    // The full path: the loader then takes that file, and looks for the
    // driver's own dependencies beside it.
    std::wstring zWide = Widen(zPath);
    wchar_t azFull[32768];
    DWORD n = GetFullPathNameW(zWide.c_str(), 32768, azFull, nullptr);
    if (n == 0 || n >= 32768) {
        *pzError = "not a valid path (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    HMODULE hModule = LoadLibraryExW(azFull, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (hModule == nullptr) *pzError = "the loader's error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(hModule);
}

void* DriverEntry(void* pvLibrary, const char* szName, bool* pbNotCode) {
    *pbNotCode = false;
    FARPROC pfn = GetProcAddress(reinterpret_cast<HMODULE>(pvLibrary), szName);
    void* pv = nullptr;
    static_assert(sizeof(pv) == sizeof(pfn), "an entry's address fits a pointer");
    std::memcpy(&pv, &pfn, sizeof(pv));
    if (pv == nullptr) return nullptr;
    // Code lies in committed executable memory; a name exported as data
    // does not, and calling it would crash.
    MEMORY_BASIC_INFORMATION tInfo;
    const DWORD ulExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (VirtualQuery(pv, &tInfo, sizeof(tInfo)) == 0 || tInfo.State != MEM_COMMIT || (tInfo.Protect & ulExecute) == 0) {
        *pbNotCode = true;
        return nullptr;
    }
    return pv;
}

void WriteStandardError(const std::string& zText) {
    HANDLE hError = GetStdHandle(STD_ERROR_HANDLE);
    size_t iDone = 0;
    while (iDone < zText.size()) {
        DWORD nWritten = 0;
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(zText.size() - iDone, 65536));
        if (!WriteFile(hError, zText.data() + iDone, nChunk, &nWritten, nullptr) || nWritten == 0) return;
        iDone += nWritten;
    }
}

void WriteStandardErrorRaw(const char* pc, size_t n) {
    HANDLE hError = GetStdHandle(STD_ERROR_HANDLE);
    size_t iDone = 0;
    while (iDone < n) {
        DWORD nWritten = 0;
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(n - iDone, 65536));
        if (!WriteFile(hError, pc + iDone, nChunk, &nWritten, nullptr) || nWritten == 0) return;
        iDone += nWritten;
    }
}

bool WriteFileRaw(const char* szPath, const char* pc, size_t n) {
    HANDLE hFile = CreateFileA(szPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return false;
    bool bOk = true;
    size_t iDone = 0;
    while (iDone < n && bOk) {
        DWORD nWritten = 0;
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(n - iDone, 65536));
        bOk = WriteFile(hFile, pc + iDone, nChunk, &nWritten, nullptr) && nWritten > 0;
        iDone += nWritten;
    }
    CloseHandle(hFile);
    return bOk;
}

namespace {

// Called first for every exception in the process. Only the ones that end
// a process unhandled are taken as fatal; the reports are written once and
// the search goes on, so the process ends as it would have. An exception
// of these kinds that a handler further on takes care of still leaves the
// reports written, marked with the exception.
LONG CALLBACK FatalException(EXCEPTION_POINTERS* pInfo) {
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    if (pRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && pRecord->NumberParameters >= 2 &&
        TakeLateAccess(reinterpret_cast<const void*>(pRecord->ExceptionInformation[1]))) {
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const char* szWhen = nullptr;
    switch (pInfo->ExceptionRecord->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: szWhen = "at a fatal exception (access violation)"; break;
    case EXCEPTION_ILLEGAL_INSTRUCTION: szWhen = "at a fatal exception (illegal instruction)"; break;
    case EXCEPTION_PRIV_INSTRUCTION: szWhen = "at a fatal exception (privileged instruction)"; break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: szWhen = "at a fatal exception (division by zero)"; break;
    case EXCEPTION_STACK_OVERFLOW: szWhen = "at a fatal exception (stack overflow)"; break;
    case EXCEPTION_IN_PAGE_ERROR: szWhen = "at a fatal exception (in-page error)"; break;
    default: return EXCEPTION_CONTINUE_SEARCH;
    }
    WriteCrashReports(szWhen);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallCrashNet() {
    static bool s_bInstalled = false;
    if (s_bInstalled) return;
    s_bInstalled = true;
    AddVectoredExceptionHandler(1, &FatalException);
}

int64_t ThreadWaitMicros() {
    return -1;
}

size_t PageSize() {
    SYSTEM_INFO tInfo;
    GetSystemInfo(&tInfo);
    return tInfo.dwPageSize;
}

void* ReservePages(size_t n) {
    return VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
}

bool ProtectPages(void* pv, size_t n, bool bAccess) {
    DWORD ulBefore = 0;
    return VirtualProtect(pv, n, bAccess ? PAGE_READWRITE : PAGE_NOACCESS, &ulBefore) != 0;
}

int64_t CoarseMillis() {
    return static_cast<int64_t>(GetTickCount64());
}

void PinLayer() {
    HMODULE hSelf = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinLayer), &hSelf);
}

#else

bool DriverPathFromEnvironment(std::string* pzPath) {
    const char* sz = std::getenv("MORZ_CHECK_DRIVER");
    if (sz == nullptr || sz[0] == '\0') return false;
    *pzPath = sz;
    return true;
}

void* LoadDriver(const std::string& zPath, std::string* pzError) {
    // dlopen searches for a name without a slash; the user named a file.
    std::string zFile = zPath.find('/') == std::string::npos ? "./" + zPath : zPath;
    void* pvLibrary = dlopen(zFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pvLibrary == nullptr) {
        const char* szError = dlerror();
        *pzError = szError != nullptr ? szError : "the loader gave no reason";
    }
    return pvLibrary;
}

void* DriverEntry(void* pvLibrary, const char* szName, bool* pbNotCode) {
    *pbNotCode = false;
    void* pv = dlsym(pvLibrary, szName);
    if (pv == nullptr) return nullptr;
    // dlsym also searches the library's dependencies: only a name that the
    // library itself exports is its entry.
    link_map* pLibraryMap = nullptr;
    link_map* pSymbolMap = nullptr;
    Dl_info tInfo;
    if (dlinfo(pvLibrary, RTLD_DI_LINKMAP, &pLibraryMap) != 0 ||
        dladdr1(pv, &tInfo, reinterpret_cast<void**>(&pSymbolMap), RTLD_DL_LINKMAP) == 0 || pLibraryMap == nullptr ||
        pSymbolMap != pLibraryMap) {
        return nullptr;
    }
    // And only code: a function (plain or indirect) or, from hand-written
    // assembly, a symbol without a type. A name exported as data would be
    // called, and crash.
    void* pvSymbol = nullptr;
    if (dladdr1(pv, &tInfo, &pvSymbol, RTLD_DL_SYMENT) == 0 || pvSymbol == nullptr) return nullptr;
    unsigned uType = ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(pvSymbol)->st_info);
    if (uType != STT_FUNC && uType != STT_GNU_IFUNC && uType != STT_NOTYPE) {
        *pbNotCode = true;
        return nullptr;
    }
    return pv;
}

void WriteStandardError(const std::string& zText) {
    size_t iDone = 0;
    while (iDone < zText.size()) {
        ssize_t n = write(STDERR_FILENO, zText.data() + iDone, zText.size() - iDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        iDone += static_cast<size_t>(n);
    }
}

void WriteStandardErrorRaw(const char* pc, size_t n) {
    size_t iDone = 0;
    while (iDone < n) {
        ssize_t nWritten = write(STDERR_FILENO, pc + iDone, n - iDone);
        if (nWritten < 0 && errno == EINTR) continue;
        if (nWritten <= 0) return;
        iDone += static_cast<size_t>(nWritten);
    }
}

bool WriteFileRaw(const char* szPath, const char* pc, size_t n) {
    int iFile = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFile < 0) return false;
    bool bOk = true;
    size_t iDone = 0;
    while (iDone < n && bOk) {
        ssize_t nWritten = write(iFile, pc + iDone, n - iDone);
        if (nWritten < 0 && errno == EINTR) continue;
        bOk = nWritten > 0;
        if (bOk) iDone += static_cast<size_t>(nWritten);
    }
    close(iFile);
    return bOk;
}

namespace {

struct FatalSignal {
    int iSignal;
    const char* szWhen;
    struct sigaction tBefore;
};
FatalSignal g_aFatal[] = {
    {SIGSEGV, "at a fatal signal (SIGSEGV)", {}}, {SIGBUS, "at a fatal signal (SIGBUS)", {}},
    {SIGILL, "at a fatal signal (SIGILL)", {}},   {SIGFPE, "at a fatal signal (SIGFPE)", {}},
    {SIGABRT, "at a fatal signal (SIGABRT)", {}},
};

// Room to run the handler in when the fault was the stack's own end.
alignas(16) char g_acAltStack[64 * 1024];

void OnFatalSignal(int iSignal, siginfo_t* pInfo, void*) {
    int iErrno = errno;
    if ((iSignal == SIGSEGV || iSignal == SIGBUS) && pInfo != nullptr && pInfo->si_code > 0 &&
        TakeLateAccess(pInfo->si_addr)) {
        errno = iErrno;
        return;
    }
    for (FatalSignal& t : g_aFatal) {
        if (t.iSignal != iSignal) continue;
        WriteCrashReports(t.szWhen);
        // What was there before takes over. A fault of an instruction
        // comes again when the handler returns; a signal that was sent
        // (abort, kill) is sent again, and arrives once this returns.
        sigaction(iSignal, &t.tBefore, nullptr);
        if (pInfo == nullptr || pInfo->si_code <= 0) raise(iSignal);
    }
    errno = iErrno;
}

}  // namespace

void InstallCrashNet() {
    static bool s_bInstalled = false;
    if (s_bInstalled) return;
    s_bInstalled = true;
    stack_t tStack{};
    if (sigaltstack(nullptr, &tStack) == 0 && (tStack.ss_flags & SS_DISABLE) != 0) {
        tStack.ss_sp = g_acAltStack;
        tStack.ss_size = sizeof(g_acAltStack);
        tStack.ss_flags = 0;
        sigaltstack(&tStack, nullptr);
    }
    for (FatalSignal& t : g_aFatal) {
        struct sigaction tAction {};
        tAction.sa_sigaction = &OnFatalSignal;
        tAction.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&tAction.sa_mask);
        sigaction(t.iSignal, &tAction, &t.tBefore);
    }
}

size_t PageSize() {
    long l = sysconf(_SC_PAGESIZE);
    return l > 0 ? static_cast<size_t>(l) : 4096;
}

void* ReservePages(size_t n) {
    void* pv = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pv == MAP_FAILED ? nullptr : pv;
}

bool ProtectPages(void* pv, size_t n, bool bAccess) {
    return mprotect(pv, n, bAccess ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

int64_t ThreadWaitMicros() {
    // The scheduler's own account (Linux): time on a processor, time
    // waiting for one, in nanoseconds. The file stays open for the thread
    // and is closed as it ends.
    struct SchedStat {
        int iFile = -2;
        ~SchedStat() {
            if (iFile >= 0) close(iFile);
            iFile = -1;
        }
    };
    thread_local SchedStat t_tStat;
    if (t_tStat.iFile == -2) t_tStat.iFile = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (t_tStat.iFile < 0) return -1;
    char az[128];
    ssize_t n = pread(t_tStat.iFile, az, sizeof(az) - 1, 0);
    if (n <= 0) return -1;
    az[n] = '\0';
    unsigned long long ullRun = 0;
    unsigned long long ullWait = 0;
    if (std::sscanf(az, "%llu %llu", &ullRun, &ullWait) != 2) return -1;
    return static_cast<int64_t>(ullWait / 1000);
}

// Milliseconds of a clock read through pfnRead (the moment's record type
// is taken from the function itself).
template <typename TMoment>
int64_t MillisOf(int (*pfnRead)(clockid_t, TMoment*), clockid_t iClock) {
    TMoment tNow{};
    pfnRead(iClock, &tNow);
    return static_cast<int64_t>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
}

int64_t CoarseMillis() {
    // The coarse clock: a few milliseconds' resolution, no system call.
    return MillisOf(&clock_gettime, CLOCK_MONOTONIC_COARSE);
}

void PinLayer() {
    Dl_info tInfo;
    if (dladdr(reinterpret_cast<void*>(&PinLayer), &tInfo) == 0 || tInfo.dli_fname == nullptr) return;
    // A second reference that is never dropped, and never unloading.
    dlopen(tInfo.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

#endif

}  // namespace check
