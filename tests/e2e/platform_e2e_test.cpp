// The real program as a process, for what the platform layer decides: where
// the driver library is looked for, the loader's error codes, and (in the
// Windows build, run under Wine) the bytes of the report.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

// The program's file name as built (with .exe on Windows).
std::string DemoFileName() {
    return std::filesystem::path(e2e::DemoPath()).filename().string();
}

// A temporary directory for one test, removed when the test ends.
class TempDir {
public:
    TempDir() : m_zPath(e2e::MakeTempDir()) {}
    ~TempDir() {
        if (!m_zPath.empty()) e2e::RemoveTree(m_zPath);
    }
    const std::string& Path() const { return m_zPath; }

private:
    std::string m_zPath;
};

TEST(PlatformEndToEnd, DriverInTheCurrentDirectoryIsNotLoaded) {
    TempDir tProgramDir;
    TempDir tWorkDir;
    ASSERT_FALSE(tProgramDir.Path().empty());
    ASSERT_FALSE(tWorkDir.Path().empty());
    std::string zProgram = tProgramDir.Path() + "/" + DemoFileName();
    e2e::CopyFile(e2e::DemoPath(), zProgram);
    e2e::CopyFile(e2e::SimPath(), tWorkDir.Path() + "/morZRTX64Drv.rtdll");

    e2e::RunResult r = e2e::RunProgram(zProgram, {}, {}, tWorkDir.Path());
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.zOutput,
              "ERROR: Loading morzRTXDrv.dll: 126\n"
              "Error initializing driver\n"
              "Error: 0x800B0031, <>\n");
}

TEST(PlatformEndToEnd, DriverLackingAnExportIsReportedWith127) {
    TempDir tDir;
    ASSERT_FALSE(tDir.Path().empty());
    std::string zProgram = tDir.Path() + "/" + DemoFileName();
    e2e::CopyFile(e2e::DemoPath(), zProgram);
    e2e::CopyFile(e2e::SimMissingExportPath(), tDir.Path() + "/morZRTX64Drv.rtdll");

    e2e::RunResult r = e2e::RunProgram(zProgram, {}, {}, tDir.Path());
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(r.zOutput,
              "ERROR: Loading functions from morzRTXDrv.dll: 127\n"
              "Error initializing driver\n"
              "Error: 0x800B0031, <>\n");
}

#if defined(_WIN32)

// The report without the callbacks' lines, which the driver's thread
// prints at moments of its own choosing: each is one whole write, so it
// is cut out wherever it landed, even in the middle of another line.
std::string WithoutCallbackLines(const std::string& zReport) {
    static const std::regex kCallbackLine("EventCallback\\(\\): [^\n]*\n|SyncCallback\\(\\)\n");
    return std::regex_replace(zReport, kCallbackLine, "");
}

// The Win32 platform layer prints the report byte for byte as the Linux
// one does: the golden transcript recorded on Linux is the reference.
TEST(PlatformEndToEnd, NormalRoadMatchesTheLinuxTranscript) {
    std::string zGoldenPath = std::string(MORZ_SOURCE_DIR) + "/tests/golden/normal_road.txt";
    if (!std::filesystem::exists(zGoldenPath)) {
        GTEST_SKIP() << "no golden transcript at " << zGoldenPath << " to compare with";
    }
    std::string zGolden = e2e::ReadFile(zGoldenPath);
    TempDir tWorkDir;
    ASSERT_FALSE(tWorkDir.Path().empty());

    e2e::RunResult r = e2e::RunProgram(e2e::DemoPath(), {}, {}, tWorkDir.Path());
    EXPECT_EQ(r.iExitCode, 0);
    std::string zDiff = e2e::DiffTexts(WithoutCallbackLines(zGolden), WithoutCallbackLines(r.zOutput));
    EXPECT_TRUE(zDiff.empty()) << zDiff;
}

#endif  // _WIN32

}  // namespace
