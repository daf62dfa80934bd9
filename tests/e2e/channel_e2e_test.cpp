// The real program against the simulated board with injected faults: the
// sections of the communication channel, block information and bus/host
// state demonstrations in the report.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kDashes = std::string(52, '-') + "\n";

// The report's section that starts with szBanner and ends with the first
// dash line after it, or an empty text when the banner is missing.
std::string Section(const std::string& zReport, const std::string& zBanner) {
    size_t iStart = zReport.find(zBanner);
    if (iStart == std::string::npos) return "";
    size_t iEnd = zReport.find(kDashes, iStart + zBanner.size());
    if (iEnd == std::string::npos) return zReport.substr(iStart);
    return zReport.substr(iStart, iEnd + kDashes.size() - iStart);
}

e2e::RunResult RunWithFaults(const std::string& zFaults) {
    return e2e::RunProgram(e2e::DemoPath(), {}, {{"MORZ_SIM_FAULTS", zFaults}});
}

const char kCommBanner[] = "\n---------- Communication Channel demo ----------\n";
const char kBlockBanner[] = "\n--- Read / Write Block Information ---\n";
const char kBusBanner[] = "\n--- Set Bus / Host State Demo ---\n";

std::string Dump32(const char* szGroup) {
    std::string zRow;
    for (int i = 0; i < 16; i++) zRow += szGroup;
    return "\n" + zRow + "\n" + zRow + "\n";
}

// The third read fails: two cycles, each read showing the write before it,
// then the error, the close and the state line with the read's status. The
// later demonstrations run as usual against the simulated board.
TEST(ChannelEndToEnd, ThirdIoReadFailing) {
    e2e::RunResult r = RunWithFaults("xChannelIORead@3=0x800C010B");
    EXPECT_EQ(r.iExitCode, 0);

    std::string zExpected = std::string(kCommBanner) +
                            "Communication Channel Info:\n"
                            "Device Number    : 1251100\n"
                            "Serial Number    : 21774\n"
                            "Firmware         : morZ Cyclic Master\n"
                            "FW Version       : 3.2.1 build 7\n"
                            "FW Date          : 09/14/2025\n"
                            "Mailbox Size     : 1596\n"
                            "Send Packet:\n"
                            "Dest   : 0x00000000      ID   : 0x00000000\n"
                            "Src    : 0x00000000      Sta  : 0x00000000\n"
                            "DestID : 0x00000000      Cmd  : 0x00000000\n"
                            "SrcID  : 0x00000000      Ext  : 0x00000000\n"
                            "Len    : 0x00000000      Rout : 0x00000000\n"
                            "Data:\n"
                            "Received Packet:\n"
                            "Dest   : 0x00000000      ID   : 0x00000000\n"
                            "Src    : 0x00000000      Sta  : 0xC0000004\n"
                            "DestID : 0x00000000      Cmd  : 0x00000001\n"
                            "SrcID  : 0x00000000      Ext  : 0x00000000\n"
                            "Len    : 0x00000000      Rout : 0x00000000\n"
                            "Data:\n"
                            "IORead Data:" + Dump32("00 ") +
                            "IOWrite Data:" + Dump32("00 ") +
                            "IORead Data:" + Dump32("00 ") +
                            "IOWrite Data:" + Dump32("01 ") +
                            "Error reading IO Data area!\n"
                            " State = 0x800C010B\n" + kDashes;
    EXPECT_EQ(e2e::DiffTexts(zExpected, Section(r.zOutput, kCommBanner)), "");

    // The status blocks refuse the host's writes; the extended block counts
    // the two bus cycles that ran.
    const std::string kNote = "Note: this is expected to fail, as this block must not be written by Host \n";
    EXPECT_EQ(e2e::DiffTexts(std::string(kBlockBanner) +
                                 "Read CONTROL Block\n00 00 00 00 \n"
                                 "\nWrite CONTROL Block \n"
                                 "\nRead COMMON Status Block\n07 00 00 00 \n"
                                 "\nWrite COMMON Status Block \n"
                                 "Error writing to common status block. lRet = 0x800c0109\n" + kNote +
                                 "\nRead EXTENDED Status Block\n02 00 00 00 \n"
                                 "\nWrite EXTENDED Status Block \n"
                                 "Error writing to extended status block. lRet = 0x800c0109\n" + kNote +
                                 " State = 0x800C0109\n" + kDashes,
                             Section(r.zOutput, kBlockBanner)),
              "");

    EXPECT_EQ(e2e::DiffTexts(std::string(kBusBanner) +
                                 "Set MORZ_HOST_STATE_READY!\n"
                                 "MORZ_HOST_STATE_READ, state 1l !\n"
                                 "MORZ_BUS_STATE_ON, state 1l !\n"
                                 "MORZ_BUS_STATE_OFF, state 0l !\n"
                                 "Set MORZ_HOST_STATE_NOT_READY!\n"
                                 "MORZ_HOST_STATE_READ, state 0l !\n"
                                 " State = 0x00000000\n" + kDashes,
                             Section(r.zOutput, kBusBanner)),
              "");
}

// Every channel open refused: each demonstration prints its open failure
// and its state line with the open's status.
TEST(ChannelEndToEnd, ChannelOpenFailing) {
    e2e::RunResult r = RunWithFaults("xChannelOpen=0x800C0011");
    EXPECT_EQ(r.iExitCode, 0);
    EXPECT_EQ(e2e::DiffTexts(std::string(kCommBanner) + "Error opening Channel! State = 0x800C0011\n" + kDashes,
                             Section(r.zOutput, kCommBanner)),
              "");
    EXPECT_EQ(e2e::DiffTexts(std::string(kBlockBanner) + "Error opening Channel!\n State = 0x800C0011\n" + kDashes,
                             Section(r.zOutput, kBlockBanner)),
              "");
    EXPECT_EQ(e2e::DiffTexts(std::string(kBusBanner) + "Error opening Channel!\n State = 0x800C0011\n" + kDashes,
                             Section(r.zOutput, kBusBanner)),
              "");
}

}  // namespace
