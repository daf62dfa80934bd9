/*
** POSIX implementation of the real-time subsystem's API (rt_platform.h).
**
** This is the only file of the program that talks to the operating system.
** It may use the standard library freely; the system code above it does not.
*/
#include "../rt_format.h"
#include "../rt_platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/auxv.h>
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

/* Wait until standard output can take more bytes (it was made
** non-blocking, by a driver say, and its reader is slow). */
bool WaitUntilWritable() {
    struct pollfd tPoll = {STDOUT_FILENO, POLLOUT, 0};
    for (;;) {
        int iReady = poll(&tPoll, 1, -1);
        if (iReady > 0) return (tPoll.revents & (POLLERR | POLLNVAL)) == 0;
        if (iReady < 0 && errno != EINTR) return false;
    }
}

/* Write all n bytes to standard output, resuming after signals and short
** writes and waiting while a non-blocking stream is full, under the print
** lock. Returns false when the stream refuses them. */
bool WriteAll(const char* pch, size_t n) {
    std::lock_guard<std::mutex> lock(g_printLock);
    while (n > 0) {
        ssize_t nDone = write(STDOUT_FILENO, pch, n);
        if (nDone < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable()) continue;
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

/* Directory of the running executable, with a trailing slash, found once
** at start-up; empty when it cannot be found. */
std::string g_zExecutableDirectory;

/* The part of zPath up to and with its last slash; empty without one. */
std::string DirectoryOf(const std::string& zPath) {
    size_t iSlash = zPath.rfind('/');
    return iSlash == std::string::npos ? std::string() : zPath.substr(0, iSlash + 1);
}

/*
** Find the executable's directory. The kernel names it in /proc/self/exe,
** but not when its path is longer than PATH_MAX; then the directory is
** opened through the name the program was started by (relative to the
** current directory at start, which is now) and reached as
** /proc/self/fd/<n>/, whatever the length of its path.
*/
std::string FindExecutableDirectory() {
    char azPath[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", azPath, sizeof(azPath));
    if (n > 0 && static_cast<size_t>(n) < sizeof(azPath)) {
        return DirectoryOf(std::string(azPath, static_cast<size_t>(n)));
    }
    const char* szStartName = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (szStartName == nullptr) return std::string();
    std::string zDir = DirectoryOf(szStartName);
    int iDir = open(zDir.empty() ? "." : zDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (iDir < 0) return std::string();
    return "/proc/self/fd/" + std::to_string(iDir) + "/";
}

/* Descriptors 0, 1 and 2 open, on the null device where they were closed:
** otherwise the next file opened (by a driver, say) would take the number
** and, as descriptor 1, receive the report. */
void OpenStandardDescriptors() {
    for (int iFd = 0; iFd <= 2; iFd++) {
        if (fcntl(iFd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", iFd == 0 ? O_RDONLY : O_WRONLY);  /* the lowest free number: iFd */
        }
    }
}

/* Write the dynamic loader's reason for the last failure to standard error,
** as one line. */
void ReportLoaderError() {
    const char* szReason = dlerror();
    std::string zLine = szReason == nullptr ? "the driver library could not be loaded" : szReason;
    for (char& c : zLine) {
        if (c == '\n') c = ' ';
    }
    zLine += '\n';
    ssize_t nDone = write(STDERR_FILENO, zLine.data(), zLine.size());
    (void)nDone;  /* nothing more to be done if standard error refuses it */
}

/* Whether the loader's symbol entry names code: a function (plain or
** indirect) or, from hand-written assembly, a symbol without a type. */
bool IsCodeSymbol(const ElfW(Sym)* ptSymbol) {
    if (ptSymbol == nullptr) return false;
    unsigned uType = ELF64_ST_TYPE(ptSymbol->st_info);
    return uType == STT_FUNC || uType == STT_GNU_IFUNC || uType == STT_NOTYPE;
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
        std::string zLocal = g_zExecutableDirectory + zName;
        if (!g_zExecutableDirectory.empty() && zLocal[0] == '/' && access(zLocal.c_str(), F_OK) == 0) {
            zPath = zLocal;
        }
    }
    void* pvHandle = zPath.empty() ? nullptr : dlopen(zPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pvHandle == nullptr) {
        ReportLoaderError();
        t_ulLastError = RT_ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    return static_cast<RtModule>(pvHandle);
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    void* pvSymbol = hModule == nullptr ? nullptr : dlsym(hModule, szProcName);

    /* dlsym also searches the library's dependencies; like the target's
    ** loader, accept only a name that the library itself exports. And only
    ** a function: a name exported as data would be called, and crash. */
    if (pvSymbol != nullptr) {
        struct link_map* pModuleMap = nullptr;
        struct link_map* pSymbolMap = nullptr;
        void* pvSymbolEntry = nullptr;  /* the loader's ElfW(Sym) of the name */
        Dl_info info;
        if (dlinfo(hModule, RTLD_DI_LINKMAP, &pModuleMap) != 0
            || dladdr1(pvSymbol, &info, reinterpret_cast<void**>(&pSymbolMap), RTLD_DL_LINKMAP) == 0
            || pModuleMap == nullptr || pSymbolMap != pModuleMap
            || dladdr1(pvSymbol, &info, &pvSymbolEntry, RTLD_DL_SYMENT) == 0
            || !IsCodeSymbol(static_cast<const ElfW(Sym)*>(pvSymbolEntry))) {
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
    /* RtPrintf writes through, but flush the C stream stdout too in case a
    ** driver library printed through it; only when its lock is free, since
    ** a driver thread may hold it for good and the exit must never wait on
    ** the driver. _exit() then ends every thread at once, as the target's
    ** ExitProcess does, without running destructors (a still-loaded
    ** library's among them) that the library's threads might race with. */
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
    _exit(static_cast<int>(ulExitCode));
}

int main(int argc, char* argv[]) {
    OpenStandardDescriptors();
    g_zExecutableDirectory = FindExecutableDirectory();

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
