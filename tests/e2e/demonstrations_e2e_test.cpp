// The real program against the simulated board: the golden transcript of
// the normal road, and injected failures of the system device.
//
// Set MORZ_UPDATE_GOLDEN=1 to rewrite tests/golden/normal_road.txt from
// the program's actual output instead of comparing with it.
#include "process_runner.h"
#include "report_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const char kSysdevBanner[] = "\n---------- System Device handling demo ----------\n";
const char kDashLine[] = "----------------------------------------------------\n";

// The environment of a run: the simulator's fault list (empty: none).
std::map<std::string, std::string> RunEnv(const std::string& zFaults = "") {
    return {{"MORZ_SIM_FAULTS", zFaults}};
}

// The system device demonstration's section of a report: its banner up
// to and including the dash line that ends it; empty when it is missing.
std::string SystemDeviceSection(const std::string& zReport) {
    size_t iStart = zReport.find(kSysdevBanner);
    if (iStart == std::string::npos) return "";
    size_t iEnd = zReport.find(kDashLine, iStart);
    if (iEnd == std::string::npos) return zReport.substr(iStart);
    return zReport.substr(iStart, iEnd + sizeof(kDashLine) - 1 - iStart);
}

TEST(Demonstrations, NormalRoadMatchesTheGoldenTranscript) {
    e2e::RunResult r = e2e::RunProgram(e2e::DemoPath(), {}, RunEnv());
    EXPECT_EQ(r.iExitCode, 0);
    std::string zActual = e2e::DropCallbackLines(r.zOutput);
    const std::string zGoldenPath = std::string(MORZ_SOURCE_DIR) + "/tests/golden/normal_road.txt";

    const char* szUpdate = std::getenv("MORZ_UPDATE_GOLDEN");
    if (szUpdate != nullptr && std::string(szUpdate) == "1") {
        std::ofstream out(zGoldenPath, std::ios::binary | std::ios::trunc);
        out << zActual;
        ASSERT_TRUE(out.good()) << "cannot write " << zGoldenPath;
        return;
    }

    std::string zGolden = e2e::DropCallbackLines(e2e::ReadFile(zGoldenPath));
    ASSERT_FALSE(zGolden.empty()) << zGoldenPath << " is missing; run the test with MORZ_UPDATE_GOLDEN=1";
    EXPECT_TRUE(zGolden == zActual) << e2e::DiffTexts(zGolden, zActual);
}

TEST(Demonstrations, InjectedSystemDeviceFailuresPrintTheirRoads) {
    struct Case {
        const char* szFaults;
        std::string zExpected;
    };
    const Case aCases[] = {
        {"xSysdeviceOpen=0x800C0007",
         std::string(kSysdevBanner) +
             "Error opening SystemDevice!\n"
             " State = 0x800C0007\n" +
             kDashLine},
        {"xSysdeviceGetPacket=0x800C0014",
         std::string(kSysdevBanner) +
             "System Channel Info Block:\n"
             "DPM Size         : 65536\n"
             "Device Number    : 1251100\n"
             "Serial Number    : 21774\n"
             "Manufacturer     : 1\n"
             "Production Date  : 6428\n"
             "Device Class     : 6\n"
             "HW Revision      : 3\n"
             "HW Compatibility : 1\n"
             "System Mailbox State: MaxSend = 1, Pending Receive = 0\n"
             "Send Packet:\n"
             "Dest   : 0x00000000      ID   : 0x00000000\n"
             "Src    : 0x00000000      Sta  : 0x00000000\n"
             "DestID : 0x00000000      Cmd  : 0x00000000\n"
             "SrcID  : 0x00000000      Ext  : 0x00000000\n"
             "Len    : 0x00000000      Rout : 0x00000000\n"
             "Data:\n"
             "System Mailbox State: MaxSend = 1, Pending Receive = 1\n"
             "Error getting packet from device!\n"
             " State = 0x800C0014\n" +
             kDashLine},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szFaults);
        e2e::RunResult r = e2e::RunProgram(e2e::DemoPath(), {}, RunEnv(c.szFaults));
        EXPECT_EQ(r.iExitCode, 0);
        std::string zSection = SystemDeviceSection(r.zOutput);
        EXPECT_TRUE(zSection == c.zExpected) << e2e::DiffTexts(c.zExpected, zSection);
    }
}

}  // namespace
