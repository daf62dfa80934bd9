// The real program as a process: bring-up roads.
#include "process_runner.h"

#include <gtest/gtest.h>

namespace {

// Runs a copy of the program alone in a fresh directory, where loading its driver library fails.
TEST(SpineEndToEnd, ProgramAloneReportsTheMissingLibrary) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    e2e::CopyFile(e2e::DemoPath(), zDir + "/morz-demo");
    // Arguments, even one holding a space, must not change the outcome.
    for (const std::vector<std::string>& azArgs : {std::vector<std::string>{}, {"--help", "x y"}}) {
        e2e::RunResult r = e2e::RunProgram(zDir + "/morz-demo", azArgs, {}, zDir);
        // Failed bring-up still exits with 0; only the output shows it.
        EXPECT_EQ(r.iExitCode, 0);
        EXPECT_EQ(r.zOutput,
                  "ERROR: Loading morzRTXDrv.dll: 126\n"
                  "Error initializing driver\n"
                  "Error: 0x800B0031, <>\n");
    }
    e2e::RemoveTree(zDir);
}

}  // namespace
