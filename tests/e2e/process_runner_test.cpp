// The test support's process runner: a program that cannot be started is a
// test failure that says why, in the system's own words.
#include "process_runner.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// True when z is "<call> failed: error <digits> (<text>)" with a text
// that is not empty.
bool IsStartError(const std::string& z, const std::string& zCall) {
    std::string zHead = zCall + " failed: error ";
    if (z.compare(0, zHead.size(), zHead) != 0) return false;
    size_t i = zHead.size();
    size_t iDigits = i;
    while (i < z.size() && z[i] >= '0' && z[i] <= '9') i++;
    if (i == iDigits) return false;
    return z.compare(i, 2, " (") == 0 && z.size() > i + 3 && z.back() == ')';
}

TEST(ProcessRunner, AProgramThatCannotStartFailsTheTestWithTheSystemsReason) {
    std::string zDir = e2e::MakeTempDir();
    ASSERT_FALSE(zDir.empty());
    std::string zText = zDir + "/not-a-program.txt";
    std::ofstream(zText) << "plain text\n";

    struct Case {
        const char* szWhat;
        std::string zProgram;
        std::string zWorkDir;
        const char* szCall;  // the call that fails on this system
    };
    const Case aCases[] = {
#if defined(_WIN32)
        {"no such program", zDir + "/missing.exe", "", "CreateProcessW"},
        {"no such working folder", e2e::DemoPath(), zDir + "/missing", "CreateProcessW"},
        {"not a program", zText, "", "CreateProcessW"},
#else
        {"no such program", zDir + "/missing", "", "execve"},
        {"no such working folder", e2e::DemoPath(), zDir + "/missing", "chdir"},
        {"not a program", zText, "", "execve"},
#endif
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szWhat);
        testing::TestPartResultArray tFailures;
        e2e::RunResult r;
        {
            testing::ScopedFakeTestPartResultReporter tReporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &tFailures);
            r = e2e::RunProgram(c.zProgram, {}, {}, c.zWorkDir);
        }
        EXPECT_EQ(r.iExitCode, -1);
        EXPECT_EQ(r.zOutput, "");
        // The call, the system's error code and its text.
        EXPECT_TRUE(IsStartError(r.zStartError, c.szCall)) << r.zStartError;
        ASSERT_EQ(tFailures.size(), 1);
        std::string zMessage = tFailures.GetTestPartResult(0).message();
        EXPECT_NE(zMessage.find(c.zProgram), std::string::npos) << zMessage;
        EXPECT_NE(zMessage.find(r.zStartError), std::string::npos) << zMessage;
    }
    e2e::RemoveTree(zDir);
}

}  // namespace
