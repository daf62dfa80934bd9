// The real program against the hostile driver library (tests/hostile): a
// driver with a thread of its own that calls back when it should not, hands
// over junk, refuses, dawdles and meddles with the process around it. Each
// run must end with exit code 0, a whole report and no sanitizer report on
// standard error (a report from a driver thread may be cut short by the
// exit, so the exit code alone says nothing).
#include "process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Env = std::map<std::string, std::string>;

std::string HostilePath() { return MORZ_HOSTILE_PATH; }
std::string HostileDataExportPath() { return MORZ_HOSTILE_DATA_EXPORT_PATH; }

const std::string kLastBanner = "\n--- Set Bus / Host State Demo ---\n";
const std::string kDashLine = "----------------------------------------------------\n";

// The program and a driver library copied into a folder of their own.
struct Installed {
    std::string zDir;
    std::string zProgram;
    explicit Installed(const std::string& zLibrary) {
        zDir = e2e::MakeTempDir();
        zProgram = zDir + "/" + std::filesystem::path(e2e::DemoPath()).filename().string();
        e2e::CopyFile(e2e::DemoPath(), zProgram);
        if (!zLibrary.empty()) e2e::CopyFile(zLibrary, zDir + "/morZRTX64Drv.rtdll");
    }
    ~Installed() { e2e::RemoveTree(zDir); }
};

// No sanitizer report and no complaint of the library about the program
// on standard error.
void ExpectCleanError(const e2e::RunResult& r) {
    EXPECT_EQ(e2e::SanitizerReport(r.zError), "");
    EXPECT_EQ(r.zError.find("MORZ_HOSTILE VIOLATION"), std::string::npos) << r.zError.substr(0, 300);
}

// Run the program beside the hostile library, and check its standard error.
e2e::RunResult RunHostile(const Env& mEnv, const std::string& zLibrary = HostilePath()) {
    Installed tInstalled(zLibrary);
    e2e::RunResult r = e2e::RunProgram(tInstalled.zProgram, {}, mEnv, tInstalled.zDir);
    ExpectCleanError(r);
    return r;
}

// Runs side by side (each run pauses for seconds), checked afterwards on
// the test's own thread. Every copy is made before the first run starts:
// a program started while another thread still writes a copy would inherit
// that file open for writing, and the copy could not be run.
std::vector<e2e::RunResult> RunHostileSideBySide(const std::vector<Env>& amEnv) {
    std::vector<std::unique_ptr<Installed>> apInstalled;
    for (size_t i = 0; i < amEnv.size(); i++) apInstalled.push_back(std::make_unique<Installed>(HostilePath()));
    std::vector<std::future<e2e::RunResult>> aRuns;
    for (size_t i = 0; i < amEnv.size(); i++) {
        const Installed* pInstalled = apInstalled[i].get();
        const Env& mEnv = amEnv[i];
        aRuns.push_back(std::async(std::launch::async, [pInstalled, &mEnv] {
            return e2e::RunProgram(pInstalled->zProgram, {}, mEnv, pInstalled->zDir);
        }));
    }
    std::vector<e2e::RunResult> aResults;
    for (auto& tRun : aRuns) aResults.push_back(tRun.get());
    return aResults;
}

// The report ran to its end: the last demonstration's banner, then its
// state line and dashes (callback lines may come anywhere, even after).
void ExpectWholeReport(const e2e::RunResult& r) {
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.iSignal, 0);
    size_t iLast = r.zOutput.find(kLastBanner);
    ASSERT_NE(iLast, std::string::npos) << r.zOutput.substr(r.zOutput.size() - std::min<size_t>(r.zOutput.size(), 600));
    EXPECT_NE(r.zOutput.find(kDashLine, iLast), std::string::npos) << r.zOutput.substr(iLast);
}

// Callbacks at any moment and with anything in them, and registrations
// that outlive their removal: the program neither crashes nor reads what
// it does not own. The stale cases keep the driver's thread calling back
// while the later demonstrations run (the slow bus-state calls give it the
// time); AddressSanitizer is told to catch reads of returned stack frames.
TEST(HostileLibrary, CallbacksAtAnyMomentWithAnythingInThem) {
    const Env mStaleTime = {{"MORZ_HOSTILE_SLOW", "xChannelBusState=30"},
                            {"MORZ_HOSTILE_CALLBACK_PERIOD_US", "0"},
                            {"ASAN_OPTIONS", "detect_stack_use_after_return=1"}};
    struct Case {
        const char* szName;
        Env mEnv;
        bool bStaleTime;
    };
    const Case aCases[] = {
        {"well-behaved", {}, false},
        {"early and nested", {{"MORZ_HOSTILE_CALLBACK_EARLY", "1"}, {"MORZ_HOSTILE_CALLBACK_NESTED", "1"}}, false},
        {"null user pointer", {{"MORZ_HOSTILE_USER", "null"}, {"MORZ_HOSTILE_CALLBACK_NESTED", "1"}}, false},
        {"junk user pointer", {{"MORZ_HOSTILE_USER", "junk"}, {"MORZ_HOSTILE_CALLBACK_NESTED", "1"}}, false},
        {"swapped user pointers", {{"MORZ_HOSTILE_USER", "swap"}, {"MORZ_HOSTILE_CALLBACK_NESTED", "1"}}, false},
        {"unknown numbers", {{"MORZ_HOSTILE_NOTIFY", "unknown"}}, false},
        {"callbacks after unregistration and close", {{"MORZ_HOSTILE_CALLBACK_STALE", "1"}}, true},
        {"unregistration and close refused",
         {{"MORZ_HOSTILE_REFUSE", "xChannelUnregisterNotification,xChannelClose"}}, true},
        {"callbacks in flight after unregistration", {{"MORZ_HOSTILE_CALLBACK_INFLIGHT_MS", "20"}}, true},
    };
    std::vector<Env> amEnv;
    for (const Case& tCase : aCases) {
        amEnv.push_back(tCase.mEnv);
        if (tCase.bStaleTime) amEnv.back().insert(mStaleTime.begin(), mStaleTime.end());
    }
    std::vector<e2e::RunResult> aResults = RunHostileSideBySide(amEnv);
    for (size_t i = 0; i < aResults.size(); i++) {
        SCOPED_TRACE(aCases[i].szName);
        ExpectCleanError(aResults[i]);
        ExpectWholeReport(aResults[i]);
        EXPECT_NE(aResults[i].zOutput.find("SyncCallback()\n"), std::string::npos);
    }
}

// Texts from the driver are shown, never obeyed: a control byte (an escape
// sequence, a line break forging a report line) prints as '?', a text
// without NUL stops at its field, and the report keeps its own lines.
TEST(HostileLibrary, DriverTextsCannotForgeLinesOrSendEscapes) {
    // A failing host-state call gives a status to describe.
    const Env mNoCallbacks = {{"MORZ_HOSTILE_CALLBACK_PERIOD_US", "none"},
                              {"MORZ_HOSTILE_REFUSE", "xChannelHostState=0x800C0003"}};
    e2e::RunResult tPlain = RunHostile(mNoCallbacks);
    ExpectWholeReport(tPlain);
    auto Count = [](const std::string& z, const std::string& zWhat) {
        size_t n = 0;
        for (size_t i = z.find(zWhat); i != std::string::npos; i = z.find(zWhat, i + 1)) n++;
        return n;
    };
    const char* const aszTexts[] = {"control", "forge", "nonul"};
    std::vector<Env> amEnv;
    for (const char* szText : aszTexts) {
        amEnv.push_back(mNoCallbacks);
        amEnv.back()["MORZ_HOSTILE_TEXT"] = szText;
    }
    std::vector<e2e::RunResult> aResults = RunHostileSideBySide(amEnv);
    for (size_t i = 0; i < aResults.size(); i++) {
        SCOPED_TRACE(aszTexts[i]);
        const e2e::RunResult& r = aResults[i];
        ExpectCleanError(r);
        ExpectWholeReport(r);
        EXPECT_EQ(Count(r.zOutput, "\n"), Count(tPlain.zOutput, "\n"));
        EXPECT_EQ(Count(r.zOutput, "\n State = "), Count(tPlain.zOutput, "\n State = "));
        for (char c : r.zOutput) {
            bool bControl = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            EXPECT_FALSE(bControl && c != '\n' && c != '\r') << "control byte " << static_cast<int>(c);
            if (bControl && c != '\n' && c != '\r') break;
        }
    }
    EXPECT_NE(aResults[0].zOutput.find("Driver Version: A?[2J?]0;owned??B??\?\?C, based on A?[2J"), std::string::npos)
        << aResults[0].zOutput.substr(0, 200);
}

// Numbers, handles and statuses of any value, refusals and slow calls: the
// program reports what it got and goes on (a failed driver open ends the
// run early, as it should, with exit code 0).
TEST(HostileLibrary, AnyValueAnyHandleAnyStatus) {
    const std::vector<Env> amEnv = {
        {{"MORZ_HOSTILE_VALUES", "max"}},
        {{"MORZ_HOSTILE_HANDLE", "unwritten"}},
        {{"MORZ_HOSTILE_HANDLE", "null"}},
        {{"MORZ_HOSTILE_HANDLE", "on-failure"}},
        {{"MORZ_HOSTILE_DESCRIPTION", "none"}, {"MORZ_HOSTILE_REFUSE", "xChannelOpen,xSysdeviceOpen"}},
        {{"MORZ_HOSTILE_SLOW", "*=2"}, {"MORZ_HOSTILE_CALLBACK_NESTED", "1"}},
    };
    std::vector<e2e::RunResult> aResults = RunHostileSideBySide(amEnv);
    for (size_t i = 0; i < aResults.size(); i++) {
        SCOPED_TRACE(amEnv[i].begin()->first + "=" + amEnv[i].begin()->second);
        ExpectCleanError(aResults[i]);
        if (amEnv[i].begin()->second == "on-failure") {
            EXPECT_EQ(aResults[i].iExitCode, 0);
            EXPECT_EQ(aResults[i].zOutput, "Error opening driver\nError: 0xC0DE0003, <hostile status 0xC0DE0003>\n");
        } else {
            ExpectWholeReport(aResults[i]);
        }
    }
}

// An entry that the library exports as data is no entry: the same message
// and code as a missing one, and the library is unloaded (not called).
TEST(HostileLibrary, AnEntryExportedAsDataIsAMissingEntry) {
    e2e::RunResult r = RunHostile({}, HostileDataExportPath());
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.iSignal, 0);
    EXPECT_EQ(r.zOutput,
              "ERROR: Loading functions from morzRTXDrv.dll: 127\n"
              "Error initializing driver\n"
              "Error: 0x800B0031, <>\n");
}

// A file that is no library: the report names the loader's own code (on
// Windows, 193 for a bad image); on POSIX the code is 126 and the dynamic
// loader's reason goes to standard error, one line.
TEST(HostileLibrary, ALibraryThatFailsToLoadIsReportedWithTheLoadersReason) {
    Installed tInstalled("");
    {
        FILE* pFile = std::fopen((tInstalled.zDir + "/morZRTX64Drv.rtdll").c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        std::fputs("not a library\n", pFile);
        std::fclose(pFile);
    }
    e2e::RunResult r = e2e::RunProgram(tInstalled.zProgram, {}, {}, tInstalled.zDir);
    EXPECT_EQ(r.iExitCode, 0);
#if defined(_WIN32)
    EXPECT_EQ(r.zOutput.substr(0, r.zOutput.find('\n')), "ERROR: Loading morzRTXDrv.dll: 193");
#else
    EXPECT_EQ(r.zOutput,
              "ERROR: Loading morzRTXDrv.dll: 126\n"
              "Error initializing driver\n"
              "Error: 0x800B0031, <>\n");
    EXPECT_NE(r.zError.find("morZRTX64Drv.rtdll"), std::string::npos) << r.zError;
    EXPECT_EQ(std::count(r.zError.begin(), r.zError.end(), '\n'), 1) << r.zError;
#endif
}

// The exit waits on no lock a driver may hold: a driver thread keeps the C
// stream stdout locked for good (the C runtime's own lock), and the program
// still ends after its whole report. A run that hangs is killed at its time
// limit, and fails. Left out of the ThreadSanitizer build (its preset sets
// MORZ_EXIT_LOCK_TEST=OFF): the sanitizer's own exit flushes stdout under
// the stream's lock, so that under it the program cannot but hang.
#if !defined(MORZ_NO_EXIT_LOCK_TEST)
TEST(HostileLibrary, ExitWaitsOnNoLockTheDriverHolds) {
    Installed tInstalled(HostilePath());
    e2e::RunResult r =
        e2e::RunProgram(tInstalled.zProgram, {}, {{"MORZ_HOSTILE_STDIO_LOCK", "1"}}, tInstalled.zDir, 60);
    EXPECT_FALSE(r.bTimedOut) << "the program hung at its exit";
    ExpectCleanError(r);
    ExpectWholeReport(r);
}
#endif

// The exit ends the process at once: with the driver still loaded (its
// de-initialisation refused) and its thread still calling back, nothing of
// the library runs at exit. Running the static destructors (as exit()
// would) destroys the driver's thread object while the thread runs, and
// that ends the process with std::terminate.
TEST(HostileLibrary, ExitRunsNothingOfAStillLoadedDriver) {
    e2e::RunResult r = RunHostile({{"MORZ_HOSTILE_REFUSE", "morZDeinitDriver"},
                                   {"MORZ_HOSTILE_AT_EXIT", "terminate"},
                                   {"MORZ_HOSTILE_CALLBACK_PERIOD_US", "0"},
                                   {"MORZ_HOSTILE_CALLBACK_STALE", "1"}});
    ExpectWholeReport(r);
    EXPECT_EQ(r.zError.find("terminate"), std::string::npos) << r.zError;
}

// POSIX alone: a closed or non-blocking descriptor 1 and a path longer
// than PATH_MAX are POSIX matters (the Windows build writes the report to
// the standard output handle, not through a descriptor), and these cases
// need a POSIX shell.
#if !defined(_WIN32)

// Run a shell script in the installed program's folder, the program's
// path as its $0.
e2e::RunResult RunThroughShell(const Installed& tInstalled, const std::string& zScript, const Env& mEnv) {
    e2e::RunResult r = e2e::RunProgram("/bin/sh", {"-c", zScript, tInstalled.zProgram}, mEnv, tInstalled.zDir);
    EXPECT_EQ(e2e::SanitizerReport(r.zError), "");
    return r;
}

// Standard output closed at start: the next file that the driver opens
// would become descriptor 1 and take the report. The program opens the
// null device there first, and the driver's log stays its own.
TEST(HostileLibrary, ClosedStandardOutputNeverLendsItsNumberToADriverFile) {
    Installed tInstalled(HostilePath());
    std::string zLog = tInstalled.zDir + "/driver.log";
    e2e::RunResult r = RunThroughShell(tInstalled, "exec \"$0\" >&- 2>&-",
                                       {{"MORZ_HOSTILE_LOG", zLog}, {"MORZ_HOSTILE_CALLBACK_PERIOD_US", "none"}});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(e2e::ReadFile(zLog), "hostile driver: initialised\nhostile driver: de-initialised\n");
}

// A driver that makes standard output non-blocking, and a reader that
// comes late to a report of megabytes (every board and channel index
// answered): the program waits until the pipe takes more and loses nothing.
TEST(HostileLibrary, NonBlockingStandardOutputLosesNothing) {
    Installed tInstalled(HostilePath());
    Env mEnv = {{"MORZ_HOSTILE_ENUM", "endless"}, {"MORZ_HOSTILE_CALLBACK_PERIOD_US", "none"}};
    e2e::RunResult tBlocking = RunThroughShell(tInstalled, "\"$0\" | { sleep 1; cat; }", mEnv);
    mEnv["MORZ_HOSTILE_STDOUT_NONBLOCK"] = "1";
    e2e::RunResult r = RunThroughShell(tInstalled, "\"$0\" | { sleep 1; cat; }", mEnv);
    ASSERT_GT(tBlocking.zOutput.size(), 1000000u);
    EXPECT_EQ(r.zOutput.size(), tBlocking.zOutput.size());
    EXPECT_TRUE(r.zOutput == tBlocking.zOutput);
}

// A program whose path is longer than PATH_MAX still finds the driver in
// its own folder (the kernel does not name such a path, so the program
// must find its folder otherwise). The folder is made and entered one level
// at a time, and the program started by a relative name.
TEST(HostileLibrary, TheDriverBesideAProgramAtAnyPathLengthIsFound) {
    Installed tInstalled(HostilePath());
    const std::string zLevel(200, 'd');
    std::string zScript = "for i in $(seq 25); do mkdir " + zLevel + " && cd " + zLevel +
                          " || exit 9; done; cp \"$0\" \"$1\" . && ./morz-demo";
    // bash, whose cd goes on by relative steps where the whole path is too long.
    e2e::RunResult r = e2e::RunProgram("/bin/bash", {"-c", zScript, tInstalled.zProgram, tInstalled.zDir + "/morZRTX64Drv.rtdll"},
                                       {{"MORZ_HOSTILE_CALLBACK_PERIOD_US", "none"}}, tInstalled.zDir);
    ExpectCleanError(r);
    e2e::RunProgram("/bin/rm", {"-rf", tInstalled.zDir + "/" + zLevel});
    ExpectWholeReport(r);
    EXPECT_EQ(r.zOutput.find("ERROR: Loading"), std::string::npos);
}

#endif  // !_WIN32

}  // namespace
