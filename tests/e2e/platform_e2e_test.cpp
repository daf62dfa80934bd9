// The real program as a process, for what the platform layer decides:
// where the driver library is looked for and the loader's error codes. The
// Windows build runs these under Wine against the real Win32 loader.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
