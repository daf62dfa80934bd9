// A few fault-sweep cases through the real program as a process, against
// the built simulator: the opens failing. The full sweep runs in-process
// (tests/fault); these make sure the real platform layer keeps the same
// rules.
#include "process_runner.h"
#include "trace_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FaultSweepEndToEnd, FailedOpensKeepEveryRule) {
    for (const char* szFault : {"morZInitDriver@1=0x800C0003", "xDriverOpen@1=0x800C0003",
                                "xSysdeviceOpen@1=0x800C0003", "xChannelOpen@1=0x800C0003"}) {
        SCOPED_TRACE(szFault);
        std::string zDir = e2e::MakeTempDir();
        ASSERT_FALSE(zDir.empty());
        std::string zTrace = zDir + "/trace";
        e2e::RunResult r = e2e::RunProgram(e2e::DemoPath(), {},
                                           {{"MORZ_SIM_FAULTS", szFault}, {"MORZ_SIM_TRACE", zTrace}});
        EXPECT_EQ(r.iExitCode, 0) << "signal " << r.iSignal;
        std::vector<trace::Call> aCalls = trace::Parse(e2e::ReadFile(zTrace));
        ASSERT_FALSE(aCalls.empty());
        for (const std::string& z : trace::CheckRoads(aCalls)) ADD_FAILURE() << z;
        e2e::RemoveTree(zDir);
    }
}

}  // namespace
