// A few fault-sweep cases through the real program as a process, against
// the built simulator: the opens failing, and two faults that are states.
// The full sweep runs in-process (tests/fault); these make sure the real
// platform layer keeps the same rules.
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

// The bus drops as the bus-and-host-state demonstration switches it on;
// the channel demonstration's confirmation comes after its get gave up.
// Each report shows that road; what the fault list rejects is named on
// standard error and changes nothing.
TEST(FaultSweepEndToEnd, StateFaultsShowTheirRoadsInTheReport) {
    struct Case {
        const char* szFaults;
        const char* szReport;
        const char* szError;
    };
    const Case aCases[] = {
        {"bus-drop@xChannelBusState#1=never, xChanelOpen=1",
         "MORZ_HOST_STATE_READ, state 1l !\nError MORZ_BUS_STATE_ON, state 1, error 0x800C0110 !\n",
         "morZ simulator: ignoring MORZ_SIM_FAULTS item 'xChanelOpen=1': unknown entry 'xChanelOpen'"},
        {" late-confirm@xChannelPutPacket#1=after:1500ms , xChannelOpen@ 3=1",
         "Data:\nError getting packet from device!\nIORead Data:",
         "morZ simulator: ignoring MORZ_SIM_FAULTS item 'xChannelOpen@ 3=1': a blank inside 'xChannelOpen@ 3'"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szFaults);
        e2e::RunResult r = e2e::RunProgram(e2e::DemoPath(), {}, {{"MORZ_SIM_FAULTS", c.szFaults}});
        EXPECT_EQ(r.iExitCode, 0) << "signal " << r.iSignal;
        EXPECT_NE(r.zOutput.find(c.szReport), std::string::npos) << r.zOutput;
        EXPECT_NE(r.zError.find(c.szError), std::string::npos) << r.zError;
        EXPECT_EQ(r.zOutput.find("morZ simulator"), std::string::npos) << "standard output carries the report only";
    }
}

}  // namespace
