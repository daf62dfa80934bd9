#include "check_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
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

int64_t CoarseMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void PinLayer() {
    Dl_info tInfo;
    if (dladdr(reinterpret_cast<void*>(&PinLayer), &tInfo) == 0 || tInfo.dli_fname == nullptr) return;
    // A second reference that is never dropped, and never unloading.
    dlopen(tInfo.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

#endif

}  // namespace check
