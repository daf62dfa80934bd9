/*
** POSIX implementation of the real-time subsystem's API (rt_platform.h).
**
** This is the only file of the program that talks to the operating system.
** It may use the standard library freely; the system code above it does not.
*/
#include "../rt_format.h"
#include "../rt_platform.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local uint32_t t_ulLastError = 0;

/* Serialises whole RtPrintf writes, so that a partial write() can never let
** another thread's bytes in between. */
std::mutex g_printLock;

/* Write all n bytes to standard output, resuming after signals and short
** writes, under the print lock. Returns false when the stream refuses them. */
bool WriteAll(const char* pch, size_t n) {
    std::lock_guard<std::mutex> lock(g_printLock);
    while (n > 0) {
        ssize_t nDone = write(STDOUT_FILENO, pch, n);
        if (nDone < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        pch += nDone;
        n -= static_cast<size_t>(nDone);
    }
    return true;
}

/* Append the UTF-8 form of one code point. */
void AppendUtf8(std::string& z, uint32_t ulCode) {
    if (ulCode < 0x80) {
        z += static_cast<char>(ulCode);
    } else if (ulCode < 0x800) {
        z += static_cast<char>(0xC0 | (ulCode >> 6));
        z += static_cast<char>(0x80 | (ulCode & 0x3F));
    } else if (ulCode < 0x10000) {
        z += static_cast<char>(0xE0 | (ulCode >> 12));
        z += static_cast<char>(0x80 | ((ulCode >> 6) & 0x3F));
        z += static_cast<char>(0x80 | (ulCode & 0x3F));
    } else {
        z += static_cast<char>(0xF0 | (ulCode >> 18));
        z += static_cast<char>(0x80 | ((ulCode >> 12) & 0x3F));
        z += static_cast<char>(0x80 | ((ulCode >> 6) & 0x3F));
        z += static_cast<char>(0x80 | (ulCode & 0x3F));
    }
}

/* UTF-16 (NUL-terminated) to UTF-8; an unpaired surrogate becomes U+FFFD. */
std::string Utf16ToUtf8(const char16_t* sz) {
    std::string z;
    for (size_t i = 0; sz[i] != 0; i++) {
        uint32_t ulCode = sz[i];
        if (ulCode >= 0xD800 && ulCode <= 0xDBFF && sz[i + 1] >= 0xDC00 && sz[i + 1] <= 0xDFFF) {
            ulCode = 0x10000 + ((ulCode - 0xD800) << 10) + (sz[i + 1] - 0xDC00);
            i++;
        } else if (ulCode >= 0xD800 && ulCode <= 0xDFFF) {
            ulCode = 0xFFFD;
        }
        AppendUtf8(z, ulCode);
    }
    return z;
}

/* UTF-8 to wide characters; a malformed byte becomes U+FFFD. */
std::wstring Utf8ToWide(const char* sz) {
    std::wstring z;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sz);
    while (*p != 0) {
        uint32_t ulCode = *p;
        int nMore = 0;
        if (ulCode >= 0xF0 && ulCode <= 0xF4) { nMore = 3; ulCode &= 0x07; }
        else if (ulCode >= 0xE0 && ulCode <= 0xEF) { nMore = 2; ulCode &= 0x0F; }
        else if (ulCode >= 0xC2 && ulCode <= 0xDF) { nMore = 1; ulCode &= 0x1F; }
        else if (ulCode >= 0x80) { nMore = -1; }
        p++;
        for (int i = 0; i < nMore; i++) {
            if ((*p & 0xC0) != 0x80) { nMore = -1; break; }
            ulCode = (ulCode << 6) | (*p & 0x3F);
            p++;
        }
        z += static_cast<wchar_t>(nMore < 0 ? 0xFFFD : ulCode);
    }
    return z;
}

/* Directory of the running executable, with a trailing slash; empty when
** it cannot be found. */
std::string ExecutableDirectory() {
    char azPath[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", azPath, sizeof(azPath) - 1);
    if (n <= 0) return std::string();
    std::string z(azPath, static_cast<size_t>(n));
    size_t iSlash = z.rfind('/');
    return iSlash == std::string::npos ? std::string() : z.substr(0, iSlash + 1);
}

} // namespace

int RtPrintf(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    int nText = RtFormatAndWrite(WriteAll, szFormat, ap);
    va_end(ap);
    return nText;
}

RtModule LoadLibraryW(const char16_t* szFileName) {
    std::string zName = Utf16ToUtf8(szFileName);
    std::string zPath = zName;
    if (zName.find('/') == std::string::npos) {
        /* The application's directory comes first; otherwise the loader's
        ** standard search, which does not look in the current directory. */
        std::string zLocal = ExecutableDirectory() + zName;
        if (!zLocal.empty() && zLocal[0] == '/' && access(zLocal.c_str(), F_OK) == 0) {
            zPath = zLocal;
        }
    }
    void* pvHandle = zPath.empty() ? nullptr : dlopen(zPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pvHandle == nullptr) {
        t_ulLastError = RT_ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    return static_cast<RtModule>(pvHandle);
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    void* pvSymbol = hModule == nullptr ? nullptr : dlsym(hModule, szProcName);

    /* dlsym also searches the library's dependencies; like the target's
    ** loader, accept only a name that the library itself exports. */
    if (pvSymbol != nullptr) {
        struct link_map* pModuleMap = nullptr;
        struct link_map* pSymbolMap = nullptr;
        Dl_info info;
        if (dlinfo(hModule, RTLD_DI_LINKMAP, &pModuleMap) != 0
            || dladdr1(pvSymbol, &info, reinterpret_cast<void**>(&pSymbolMap), RTLD_DL_LINKMAP) == 0
            || pModuleMap == nullptr || pSymbolMap != pModuleMap) {
            pvSymbol = nullptr;
        }
    }
    if (pvSymbol == nullptr) {
        t_ulLastError = RT_ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    RtProc pfn;
    static_assert(sizeof(pfn) == sizeof(pvSymbol), "code and data addresses differ in size");
    std::memcpy(&pfn, &pvSymbol, sizeof(pfn));
    return pfn;
}

int FreeLibrary(RtModule hModule) {
    return hModule != nullptr && dlclose(hModule) == 0 ? 1 : 0;
}

uint32_t GetLastError(void) {
    return t_ulLastError;
}

void Sleep(uint32_t ulMilliseconds) {
    /* A deadline on the monotonic clock: a signal that interrupts the pause
    ** does not shorten it, and resuming does not lengthen it. */
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ulMilliseconds));
}

void ExitProcess(uint32_t ulExitCode) {
    /* RtPrintf writes through, but flush the C streams too in case anything
    ** (a driver library, say) printed through them. _exit() then ends every
    ** thread at once, as the target's ExitProcess does, without running
    ** destructors that a still-loaded library's threads might race with. */
    std::fflush(nullptr);
    _exit(static_cast<int>(ulExitCode));
}

int main(int argc, char* argv[]) {
    /* A reader that goes away early (a pager, "| head") must not kill the
    ** program: the write then fails and the run goes on to its exit code 0. */
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::wstring> azArgs;
    azArgs.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; i++) azArgs.push_back(Utf8ToWide(argv[i]));
    std::vector<wchar_t*> apArgs;
    apArgs.reserve(azArgs.size() + 1);
    for (std::wstring& z : azArgs) apArgs.push_back(&z[0]);
    apArgs.push_back(nullptr);
    MorzMain(argc, apArgs.data());
}
