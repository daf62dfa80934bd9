#include "process_runner.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// <windows.h> defines CopyFile as a macro; ours is e2e::CopyFile.
#undef CopyFile
#include <cwctype>
#else
#include <poll.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// What a program wrote to standard error goes on to the test's own as well,
// so that the log still shows it (a sanitizer report, say).
void ForwardError(const std::string& zError) {
    std::fwrite(zError.data(), 1, zError.size(), stderr);
    std::fflush(stderr);
}

// Kills a child that is still running when its time limit is up: fnKill
// runs once, on a thread of the watchdog's own, unless Stop comes first.
// No limit (0 seconds), no thread.
class Watchdog {
public:
    Watchdog(int iSeconds, std::function<void()> fnKill) {
        if (iSeconds <= 0) return;
        m_thread = std::thread([this, iSeconds, fnKill] {
            std::unique_lock<std::mutex> lock(m_lock);
            if (!m_wake.wait_for(lock, std::chrono::seconds(iSeconds), [this] { return m_bStopped; })) {
                m_bFired = true;
                fnKill();
            }
        });
    }
    ~Watchdog() { Stop(); }
    // Call while the child can still be killed (not yet reaped); true when
    // the watchdog killed it.
    bool Stop() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_bStopped = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
        return m_bFired;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_bStopped = false;
    bool m_bFired = false;
    std::thread m_thread;
};

}  // namespace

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

// One argument quoted so that the C runtime's parser gives it back as is:
// backslashes are literal except before a quote, where they are doubled.
std::wstring QuoteArgument(const std::wstring& z) {
    if (!z.empty() && z.find_first_of(L" \t\n\v\"") == std::wstring::npos) return z;
    std::wstring zQuoted = L"\"";
    size_t nBackslashes = 0;
    for (wchar_t c : z) {
        if (c == L'\\') {
            nBackslashes++;
            continue;
        }
        zQuoted.append(c == L'"' ? 2 * nBackslashes + 1 : nBackslashes, L'\\');
        nBackslashes = 0;
        zQuoted += c;
    }
    zQuoted.append(2 * nBackslashes, L'\\');
    zQuoted += L'"';
    return zQuoted;
}

// The test's own environment block without its MORZ_ variables, with the
// extra variables set on top. Names compare without regard to case, as
// Windows does.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& mEnv) {
    std::map<std::wstring, std::wstring> mExtra;
    for (const auto& [zKey, zValue] : mEnv) mExtra[Widen(zKey)] = Widen(zValue);
    auto Upper = [](std::wstring z) {
        for (wchar_t& c : z) c = static_cast<wchar_t>(towupper(c));
        return z;
    };
    std::map<std::wstring, std::wstring> mUpperExtra;
    for (const auto& [zKey, zValue] : mExtra) mUpperExtra[Upper(zKey)] = zValue;

    std::wstring zBlock;
    wchar_t* pBlock = GetEnvironmentStringsW();
    for (const wchar_t* p = pBlock; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring zEntry = p;
        // Entries such as "=C:=C:\\dir" start with '='; their name runs to the second one.
        size_t iEq = zEntry.find(L'=', 1);
        std::wstring zKey = zEntry.substr(0, iEq);
        if (mUpperExtra.count(Upper(zKey)) != 0 || Upper(zKey).rfind(L"MORZ_", 0) == 0) continue;
        zBlock += zEntry;
        zBlock += L'\0';
    }
    if (pBlock != nullptr) FreeEnvironmentStringsW(pBlock);
    for (const auto& [zKey, zValue] : mExtra) {
        zBlock += zKey + L"=" + zValue;
        zBlock += L'\0';
    }
    zBlock += L'\0';
    return zBlock;
}

// What the system says of an error code: "error 2 (The system cannot find
// the file specified.)", without the message's line end.
std::string SystemErrorText(DWORD ulError) {
    wchar_t* pzText = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ulError, 0, reinterpret_cast<wchar_t*>(&pzText), 0, nullptr);
    std::wstring zText = n != 0 && pzText != nullptr ? std::wstring(pzText, n) : std::wstring();
    if (pzText != nullptr) LocalFree(pzText);
    while (!zText.empty() && std::iswspace(zText.back())) zText.pop_back();
    std::string z = "error " + std::to_string(ulError);
    if (!zText.empty()) z += " (" + Narrow(zText) + ")";
    return z;
}

// The failed call and the system's reason, from GetLastError.
std::string LastError(const char* szCall) {
    DWORD ulError = GetLastError();
    return std::string(szCall) + " failed: " + SystemErrorText(ulError);
}

}  // namespace

RunResult RunProgram(const std::string& zProgram, const std::vector<std::string>& azArgs,
                     const std::map<std::string, std::string>& mEnv, const std::string& zWorkDir,
                     int iTimeLimitSeconds) {
    RunResult tResult;
    std::wstring zCommandLine = QuoteArgument(Widen(zProgram));
    for (const std::string& zArg : azArgs) zCommandLine += L" " + QuoteArgument(Widen(zArg));
    std::wstring zEnvironment = EnvironmentBlock(mEnv);
    std::wstring zProgramWide = Widen(zProgram);
    std::wstring zDirWide = Widen(zWorkDir);
    auto CannotStart = [&](const std::string& zReason) {
        tResult.zStartError = zReason;
        ADD_FAILURE() << "cannot start " << zProgram << ": " << zReason;
        return tResult;
    };

    // The child inherits every inheritable handle of this process. Tests
    // start programs from several threads at once, so the inheritable ends
    // exist only inside this lock: no other child can hold these pipes open.
    static std::mutex s_inheritLock;
    std::unique_lock<std::mutex> lock(s_inheritLock);
    SECURITY_ATTRIBUTES tInherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    HANDLE hErrorRead = nullptr;
    HANDLE hError = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &tInherit, 0)) return CannotStart(LastError("CreatePipe (standard output)"));
    if (!CreatePipe(&hErrorRead, &hError, &tInherit, 0)) {
        std::string zReason = LastError("CreatePipe (standard error)");
        CloseHandle(hRead);
        CloseHandle(hWrite);
        return CannotStart(zReason);
    }
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hErrorRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE hNull = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &tInherit,
                               OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW tStartup;
    std::memset(&tStartup, 0, sizeof(tStartup));
    tStartup.cb = sizeof(tStartup);
    tStartup.dwFlags = STARTF_USESTDHANDLES;
    tStartup.hStdInput = hNull == INVALID_HANDLE_VALUE ? nullptr : hNull;
    tStartup.hStdOutput = hWrite;
    tStartup.hStdError = hError;
    PROCESS_INFORMATION tProcess;
    std::memset(&tProcess, 0, sizeof(tProcess));
    BOOL bStarted = CreateProcessW(zProgramWide.c_str(), &zCommandLine[0], nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, &zEnvironment[0],
                                   zDirWide.empty() ? nullptr : zDirWide.c_str(), &tStartup, &tProcess);
    std::string zStartError = bStarted ? std::string() : LastError("CreateProcessW");
    // Only the child holds the write ends now, so the reads below end when it exits.
    CloseHandle(hWrite);
    CloseHandle(hError);
    if (hNull != INVALID_HANDLE_VALUE) CloseHandle(hNull);
    lock.unlock();
    if (!bStarted) {
        CloseHandle(hRead);
        CloseHandle(hErrorRead);
        return CannotStart(zStartError);
    }
    auto ReadAll = [](HANDLE h, std::string* pz) {
        char azBuffer[4096];
        for (;;) {
            DWORD ulRead = 0;
            if (!::ReadFile(h, azBuffer, sizeof(azBuffer), &ulRead, nullptr) || ulRead == 0) break;
            pz->append(azBuffer, ulRead);
        }
        CloseHandle(h);
    };
    // Standard error is read on a thread of its own, so that neither pipe
    // fills up while the other is read.
    std::thread tErrorReader(ReadAll, hErrorRead, &tResult.zError);
    Watchdog tWatchdog(iTimeLimitSeconds, [&tProcess] { TerminateProcess(tProcess.hProcess, 1); });
    ReadAll(hRead, &tResult.zOutput);
    tErrorReader.join();
    WaitForSingleObject(tProcess.hProcess, INFINITE);
    tResult.bTimedOut = tWatchdog.Stop();
    DWORD ulExitCode = 0;
    if (GetExitCodeProcess(tProcess.hProcess, &ulExitCode)) {
        tResult.iExitCode = static_cast<int>(ulExitCode);
    } else {
        ADD_FAILURE() << "no exit code of " << zProgram << ": " << LastError("GetExitCodeProcess");
    }
    CloseHandle(tProcess.hThread);
    CloseHandle(tProcess.hProcess);
    ForwardError(tResult.zError);
    return tResult;
}

std::string MakeTempDir() {
    wchar_t azTemp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, azTemp);
    if (n == 0 || n > MAX_PATH) return std::string();
    for (unsigned i = 0; i < 100; i++) {
        std::wstring zDir = std::wstring(azTemp) + L"morz-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(i);
        if (CreateDirectoryW(zDir.c_str(), nullptr)) return Narrow(zDir);
    }
    return std::string();
}

void* OpenLibrary(const std::string& zPath) {
    return LoadLibraryW(Widen(zPath).c_str());
}

void* LibraryEntry(void* pvLib, const char* szName) {
    FARPROC pfn = GetProcAddress(static_cast<HMODULE>(pvLib), szName);
    void* pv = nullptr;
    static_assert(sizeof(pv) == sizeof(pfn), "code and data addresses differ in size");
    std::memcpy(&pv, &pfn, sizeof(pv));
    return pv;
}

void CloseLibrary(void* pvLib) {
    FreeLibrary(static_cast<HMODULE>(pvLib));
}

std::set<std::string> ExportedNames(const std::string& zPath) {
    std::set<std::string> azNames;
    // Mapped as an image without running anything of it, so that a program
    // can be read as well as a library.
    HMODULE hModule = LoadLibraryExW(Widen(zPath).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (hModule == nullptr) {
        ADD_FAILURE() << "cannot map " << zPath << ": " << LastError("LoadLibraryExW");
        return azNames;
    }
    const uint8_t* pbBase = reinterpret_cast<const uint8_t*>(hModule);
    const IMAGE_DOS_HEADER* ptDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pbBase);
    const IMAGE_NT_HEADERS* ptNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pbBase + ptDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& tDir = ptNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (tDir.VirtualAddress != 0 && tDir.Size != 0) {
        const IMAGE_EXPORT_DIRECTORY* ptExports =
            reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pbBase + tDir.VirtualAddress);
        const DWORD* pulNames = reinterpret_cast<const DWORD*>(pbBase + ptExports->AddressOfNames);
        for (DWORD i = 0; i < ptExports->NumberOfNames; i++) {
            azNames.insert(reinterpret_cast<const char*>(pbBase + pulNames[i]));
        }
    }
    FreeLibrary(hModule);
    return azNames;
}

#else  // POSIX

namespace {

// The failed call and the system's reason: "fork failed: error 11 (Resource
// temporarily unavailable)".
std::string SystemError(const char* szCall, int iError) {
    return std::string(szCall) + " failed: error " + std::to_string(iError) + " (" + std::strerror(iError) + ")";
}

// What a child that could not start tells its parent through the report
// pipe: the call that failed and its errno.
struct StartFailure {
    char szCall[16];
    int iError;
};

}  // namespace

RunResult RunProgram(const std::string& zProgram, const std::vector<std::string>& azArgs,
                     const std::map<std::string, std::string>& mEnv, const std::string& zWorkDir,
                     int iTimeLimitSeconds) {
    RunResult tResult;
    auto CannotStart = [&](const std::string& zReason) {
        tResult.zStartError = zReason;
        ADD_FAILURE() << "cannot start " << zProgram << ": " << zReason;
        return tResult;
    };
    // Three pipes: standard output, standard error, and the report of a
    // child that could not start. All are close-on-exec, so that a program
    // started by another thread of the test never holds them open (dup2
    // clears the flag on the copy), and the report pipe closes unread when
    // the program starts.
    int aiPipes[3][2];
    int nPipes = 0;
    for (; nPipes < 3; nPipes++) {
        if (pipe2(aiPipes[nPipes], O_CLOEXEC) != 0) {
            int iError = errno;
            for (int i = 0; i < nPipes; i++) close(aiPipes[i][0]), close(aiPipes[i][1]);
            return CannotStart(SystemError("pipe2", iError));
        }
    }
    int* aiPipe = aiPipes[0];
    int* aiErrorPipe = aiPipes[1];
    int* aiReportPipe = aiPipes[2];

    // The test's own environment without its MORZ_ variables (a developer's
    // driver settings), with the extra variables set on top.
    std::vector<std::string> azEnv;
    for (char** pp = environ; *pp != nullptr; pp++) {
        std::string z = *pp;
        std::string zKey = z.substr(0, z.find('='));
        if (mEnv.count(zKey) == 0 && zKey.rfind("MORZ_", 0) != 0) azEnv.push_back(z);
    }
    for (const auto& [zKey, zValue] : mEnv) azEnv.push_back(zKey + "=" + zValue);

    std::vector<std::string> azArgv = {zProgram};
    azArgv.insert(azArgv.end(), azArgs.begin(), azArgs.end());
    std::vector<char*> apArgv, apEnv;
    for (std::string& z : azArgv) apArgv.push_back(&z[0]);
    apArgv.push_back(nullptr);
    for (std::string& z : azEnv) apEnv.push_back(&z[0]);
    apEnv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        auto Fail = [&](const char* szCall) {
            StartFailure tFailure = {{0}, errno};
            std::strncpy(tFailure.szCall, szCall, sizeof(tFailure.szCall) - 1);
            ssize_t n = write(aiReportPipe[1], &tFailure, sizeof(tFailure));
            (void)n;
            _exit(127);
        };
        if (dup2(aiPipe[1], STDOUT_FILENO) < 0 || dup2(aiErrorPipe[1], STDERR_FILENO) < 0) Fail("dup2");
        int iNull = open("/dev/null", O_RDONLY);
        if (iNull < 0) Fail("open /dev/null");
        if (dup2(iNull, STDIN_FILENO) < 0) Fail("dup2");
        if (!zWorkDir.empty() && chdir(zWorkDir.c_str()) != 0) Fail("chdir");
        execve(zProgram.c_str(), apArgv.data(), apEnv.data());
        Fail("execve");
    }
    int iForkError = errno;
    close(aiPipe[1]);
    close(aiErrorPipe[1]);
    close(aiReportPipe[1]);
    // The report pipe gives end of file once the program has started, or
    // the reason it could not.
    StartFailure tFailure;
    ssize_t nReport = -1;
    if (pid > 0) {
        while ((nReport = read(aiReportPipe[0], &tFailure, sizeof(tFailure))) < 0 && errno == EINTR) {
        }
    }
    close(aiReportPipe[0]);
    if (pid < 0 || nReport != 0) {
        close(aiPipe[0]);
        close(aiErrorPipe[0]);
        if (pid < 0) return CannotStart(SystemError("fork", iForkError));
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (nReport != static_cast<ssize_t>(sizeof(tFailure))) {
            return CannotStart(nReport < 0 ? SystemError("read of the start report", errno)
                                           : std::string("the child's start report was cut short"));
        }
        tFailure.szCall[sizeof(tFailure.szCall) - 1] = '\0';
        return CannotStart(SystemError(tFailure.szCall, tFailure.iError));
    }
    Watchdog tWatchdog(iTimeLimitSeconds, [pid] { kill(pid, SIGKILL); });
    // Both pipes are read as data arrives, so that neither fills up while
    // the other is read, until both are closed.
    struct pollfd atPoll[2] = {{aiPipe[0], POLLIN, 0}, {aiErrorPipe[0], POLLIN, 0}};
    std::string* apzText[2] = {&tResult.zOutput, &tResult.zError};
    char azBuffer[4096];
    while (atPoll[0].fd >= 0 || atPoll[1].fd >= 0) {
        if (poll(atPoll, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (atPoll[i].fd < 0 || atPoll[i].revents == 0) continue;
            ssize_t n = read(atPoll[i].fd, azBuffer, sizeof(azBuffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(atPoll[i].fd);
                atPoll[i].fd = -1;
                continue;
            }
            apzText[i]->append(azBuffer, static_cast<size_t>(n));
        }
    }
    for (const struct pollfd& t : atPoll) {
        if (t.fd >= 0) close(t.fd);
    }
    // The watchdog stops once the child has ended but before it is reaped,
    // so that it never kills a process that has taken over its number.
    siginfo_t tInfo;
    while (waitid(P_PID, static_cast<id_t>(pid), &tInfo, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    tResult.bTimedOut = tWatchdog.Stop();
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(iStatus)) tResult.iExitCode = WEXITSTATUS(iStatus);
    if (WIFSIGNALED(iStatus)) tResult.iSignal = WTERMSIG(iStatus);
    ForwardError(tResult.zError);
    return tResult;
}

std::string MakeTempDir() {
    std::string zTemplate = (std::filesystem::temp_directory_path() / "morz-e2e-XXXXXX").string();
    char* sz = mkdtemp(&zTemplate[0]);
    return sz == nullptr ? std::string() : zTemplate;
}

void* OpenLibrary(const std::string& zPath) {
    return dlopen(zPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibraryEntry(void* pvLib, const char* szName) {
    return dlsym(pvLib, szName);
}

void CloseLibrary(void* pvLib) {
    dlclose(pvLib);
}

std::set<std::string> ExportedNames(const std::string& zPath) {
    std::set<std::string> azNames;
    std::string zCommand = "nm -D --defined-only '" + zPath + "' 2>/dev/null";
    FILE* pPipe = popen(zCommand.c_str(), "r");
    if (pPipe == nullptr) {
        ADD_FAILURE() << "cannot run " << zCommand;
        return azNames;
    }
    char azLine[1024];
    while (std::fgets(azLine, sizeof(azLine), pPipe) != nullptr) {
        std::istringstream in(azLine);
        std::string zAddress, zType, zName;
        if (in >> zAddress >> zType >> zName) azNames.insert(zName);
    }
    int iStatus = pclose(pPipe);
    EXPECT_EQ(iStatus, 0) << zCommand;
    return azNames;
}

#endif  // _WIN32

std::string DemoPath() { return MORZ_DEMO_PATH; }
std::string SimPath() { return MORZ_SIM_PATH; }
std::string SimMissingExportPath() { return MORZ_SIM_MISSING_EXPORT_PATH; }

void RemoveTree(const std::string& zDir) {
    std::error_code ec;
    std::filesystem::remove_all(zDir, ec);
}

void CopyFile(const std::string& zFrom, const std::string& zTo) {
    std::filesystem::copy_file(zFrom, zTo, std::filesystem::copy_options::overwrite_existing);
}

std::string SanitizerReport(const std::string& zError) {
    static const char* const aszMarkers[] = {
        "ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
        "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer",
    };
    size_t iFirst = std::string::npos;
    for (const char* szMarker : aszMarkers) iFirst = std::min(iFirst, zError.find(szMarker));
    if (iFirst == std::string::npos) return std::string();
    size_t iLine = zError.rfind('\n', iFirst);
    iLine = iLine == std::string::npos ? 0 : iLine + 1;
    return zError.substr(iLine, 4000);
}

std::string ReadFile(const std::string& zPath) {
    std::ifstream in(zPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

std::vector<std::string> SplitLines(const std::string& z) {
    std::vector<std::string> az;
    size_t iStart = 0;
    while (iStart < z.size()) {
        size_t iEnd = z.find('\n', iStart);
        if (iEnd == std::string::npos) iEnd = z.size() - 1;
        az.push_back(z.substr(iStart, iEnd - iStart + 1));
        iStart = iEnd + 1;
    }
    return az;
}

std::string Visible(const std::string& zLine) {
    std::string z;
    for (char c : zLine) {
        if (c == '\n') z += "\\n";
        else if (c == '\r') z += "\\r";
        else z += c;
    }
    return z;
}

}  // namespace

std::string DiffTexts(const std::string& zExpected, const std::string& zActual) {
    if (zExpected == zActual) return std::string();
    // A longest-common-subsequence diff of lines, shown with line ends made
    // visible so that a missing newline or a stray blank shows up.
    std::vector<std::string> a = SplitLines(zExpected), b = SplitLines(zActual);
    size_t n = a.size(), m = b.size();
    std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::ostringstream out;
    out << "--- expected\n+++ actual\n";
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            out << "  " << Visible(a[i]) << "\n";
            i++, j++;
        } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out << "+ " << Visible(b[j++]) << "\n";
        } else {
            out << "- " << Visible(a[i++]) << "\n";
        }
    }
    return out.str();
}

}  // namespace e2e
