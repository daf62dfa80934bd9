// The real platform layer (POSIX, or Win32 under Wine in the Windows
// build), run through the probe program (tests/probes/platform_probe.cpp)
// with its output through a pipe.
#include "process_runner.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <csignal>
#include <cstdlib>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string ProbePath() { return MORZ_PLATFORM_PROBE_PATH; }

std::vector<std::string> SplitLines(const std::string& z) {
    std::vector<std::string> az;
    size_t iStart = 0;
    while (iStart < z.size()) {
        size_t iEnd = z.find('\n', iStart);
        if (iEnd == std::string::npos) iEnd = z.size();
        az.push_back(z.substr(iStart, iEnd - iStart));
        iStart = iEnd + 1;
    }
    return az;
}

TEST(PlatformEndToEnd, PrintsU32ValuesWhateverTheWidthOfLong) {
    e2e::RunResult r = e2e::RunProgram(ProbePath(), {"format"});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.zOutput,
              "4294967295 FFFFFFFF 0000ABCD\n"
              "4294967295 FFFFFFFF 0000abcd\n" +
                  std::string(10000, 'x') + "|\n");
}

TEST(PlatformEndToEnd, NothingIsLostOnTheWayThroughAPipe) {
    // ExitProcess flushes what a library left in the C stream's buffer.
    e2e::RunResult r = e2e::RunProgram(ProbePath(), {"flush"});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_NE(r.zOutput.find("through RtPrintf\n"), std::string::npos) << r.zOutput;
    EXPECT_NE(r.zOutput.find("through stdio\n"), std::string::npos) << r.zOutput;

    // RtPrintf writes through at once: a killed process has lost nothing.
    r = e2e::RunProgram(ProbePath(), {"crash"});
#if defined(_WIN32)
    EXPECT_NE(r.iExitCode, 0);  // abort()
#else
    EXPECT_EQ(r.iSignal, SIGKILL);
#endif
    EXPECT_EQ(r.zOutput, "before the crash\n");
}

#if !defined(_WIN32)
// A reader that closes the pipe after the first byte: the program is not
// killed by the broken pipe, it finishes its run and exits 0. (Windows has
// no such signal: the write fails and the program goes on.)
TEST(PlatformEndToEnd, AReaderThatLeavesEarlyDoesNotEndTheProgram) {
    std::string zCommand = "bash -c 'set -o pipefail; \"$0\" | head -c 1 >/dev/null' '" + e2e::DemoPath() + "'";
    int iStatus = std::system(zCommand.c_str());
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}
#endif

#if !defined(_WIN32)
// A text far larger than the pipe holds goes to a reader that comes late,
// while signals keep interrupting the write, on a blocking and on a
// non-blocking descriptor: it arrives exactly once, whole and in order.
TEST(PlatformEndToEnd, ALargeWriteArrivesExactlyOnceThroughSignalsAndASlowReader) {
    std::string zExpected;
    for (int i = 0; i < 100000; i++) zExpected += "line " + std::to_string(i) + " of the big write\n";
    zExpected += "end\n";
    for (const char* szMode : {"bigwrite", "bigwrite-nonblock"}) {
        SCOPED_TRACE(szMode);
        e2e::RunResult r = e2e::RunProgram("/bin/sh", {"-c", "\"$0\" \"$1\" | { sleep 1; cat; }", ProbePath(), szMode});
        EXPECT_EQ(r.iExitCode, 0);
        EXPECT_EQ(r.zOutput.size(), zExpected.size());
        EXPECT_TRUE(r.zOutput == zExpected) << e2e::DiffTexts(zExpected.substr(0, 2000), r.zOutput.substr(0, 2000));
    }
}
#endif

TEST(PlatformEndToEnd, EachPrintArrivesInOnePieceFromTwoThreads) {
    e2e::RunResult r = e2e::RunProgram(ProbePath(), {"threads"});
    EXPECT_EQ(r.iExitCode, 0);
    const std::string zA(5000, 'A'), zB(5000, 'B');
    int nA = 0, nB = 0, nTorn = 0;
    for (const std::string& zLine : SplitLines(r.zOutput)) {
        if (zLine == zA) nA++;
        else if (zLine == zB) nB++;
        else nTorn++;
    }
    EXPECT_EQ(nA, 200);
    EXPECT_EQ(nB, 200);
    EXPECT_EQ(nTorn, 0);
}

TEST(PlatformEndToEnd, StartUpHandsOverTheArgumentsAsWideCharacters) {
    e2e::RunResult r = e2e::RunProgram(ProbePath(), {"args", "plain", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xFF" "A", ""});
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.zOutput,
              "argc 6\n"
              "70 6C 61 69 6E \n"
#if defined(_WIN32)
              "E9 20AC D83D DE00 \n"  // wchar_t holds UTF-16 units: a surrogate pair
#else
              "E9 20AC 1F600 \n"
#endif
              "FFFD 41 \n"
              "\n");
}

TEST(PlatformEndToEnd, SleepLastsItsFullTimeThroughSignals) {
    e2e::RunResult r = e2e::RunProgram(ProbePath(), {"sleep"});
    EXPECT_EQ(r.iExitCode, 0);
    long lElapsedMs = -1;
    int nSignals = -1;
    ASSERT_EQ(std::sscanf(r.zOutput.c_str(), "slept %ld ms, %d signals", &lElapsedMs, &nSignals), 2) << r.zOutput;
#if !defined(_WIN32)
    EXPECT_GT(nSignals, 0);
#endif
    EXPECT_GE(lElapsedMs, 100);
}

// Where LoadLibraryW finds the library by its bare name: the program's own
// directory first, then the loader's search path, never the current
// directory. The variant that lacks xChannelSyncState tells the copies apart.
// On Windows the search is the safe one, the application's directory and
// the system directories: PATH is not searched either.
TEST(PlatformEndToEnd, LoadsFromTheProgramsDirectoryThenTheLoadersPath) {
    const std::string zLoadedFull =
        "load: ok\n"
        "xDriverOpen: found\n"
        "xChannelSyncState: found\n"
        "noSuchEntry: 127\n"
        "malloc: 127\n"   // only a library that the driver depends on has it
        "free: 1\n";
    const std::string zLoadedVariant =
        "load: ok\n"
        "xDriverOpen: found\n"
        "xChannelSyncState: 127\n"
        "noSuchEntry: 127\n"
        "malloc: 127\n"
        "free: 1\n";

    struct Case {
        const char* szName;
        const char* szBesideProgram;  // library beside the program: "full", "variant" or ""
        bool bFullInOtherDir;         // the full library in the other directory
        bool bOtherOnLoaderPath;      // the other directory on LD_LIBRARY_PATH
        bool bRunInOtherDir;          // the other directory is the current one
        std::string zExpected;
    };
    const Case aCases[] = {
        {"beside the program", "full", false, false, false, zLoadedFull},
        {"beside the program before the loader's path", "variant", true, true, false, zLoadedVariant},
#if defined(_WIN32)
        {"on PATH", "", true, true, false, "load: 126\n"},
#else
        {"on the loader's path", "", true, true, false, zLoadedFull},
#endif
        {"only in the current directory", "", true, false, true, "load: 126\n"},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.szName);
        std::string zProgramDir = e2e::MakeTempDir();
        std::string zOtherDir = e2e::MakeTempDir();
        ASSERT_FALSE(zProgramDir.empty() || zOtherDir.empty());
        e2e::CopyFile(ProbePath(), zProgramDir + "/probe");
        std::string zBeside = tCase.szBesideProgram;
        if (zBeside == "full") e2e::CopyFile(e2e::SimPath(), zProgramDir + "/morZRTX64Drv.rtdll");
        if (zBeside == "variant") e2e::CopyFile(e2e::SimMissingExportPath(), zProgramDir + "/morZRTX64Drv.rtdll");
        if (tCase.bFullInOtherDir) e2e::CopyFile(e2e::SimPath(), zOtherDir + "/morZRTX64Drv.rtdll");
#if defined(_WIN32)
        std::map<std::string, std::string> mEnv;
        const char* szPath = std::getenv("PATH");
        if (tCase.bOtherOnLoaderPath) mEnv["PATH"] = zOtherDir + ";" + (szPath != nullptr ? szPath : "");
#else
        std::map<std::string, std::string> mEnv = {{"LD_LIBRARY_PATH", tCase.bOtherOnLoaderPath ? zOtherDir : ""}};
#endif

        e2e::RunResult r = e2e::RunProgram(zProgramDir + "/probe", {"load"}, mEnv,
                                           tCase.bRunInOtherDir ? zOtherDir : "/");

        EXPECT_EQ(r.iExitCode, 0);
        EXPECT_EQ(r.zOutput, tCase.zExpected);
        e2e::RemoveTree(zProgramDir);
        e2e::RemoveTree(zOtherDir);
    }
}

}  // namespace
