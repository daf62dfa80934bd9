// CommunicationChannelDemo against the fake driver: the channel
// information, the packet exchange, the ten I/O cycles and every road by
// which a call can fail.
#include "demos/morz_demos.h"
#include "fixture.h"
#include "records/morz_records.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kBanner[] = "\n---------- Communication Channel demo ----------\n";
const char kDashes[] = "----------------------------------------------------\n";

// The dump of 32 bytes of one value: two rows of 16 groups.
std::string Dump32(uint8_t bValue) {
    // Two digits, a space and the ending NUL fill the four bytes exactly.
    char az[4];
    std::snprintf(az, sizeof(az), "%02X ", bValue);
    std::string zRow;
    for (int i = 0; i < 16; i++) zRow += az;
    // The line break in front ends the heading that the dump follows, such as "IORead Data:". For
    // the value 1 each row is "01 " sixteen times.
    return "\n" + zRow + "\n" + zRow + "\n";
}

// Nothing follows "Data:" but a line break, because a packet whose len is 0 has no bytes to dump.
const char kZeroPacketDump[] =
    "Dest   : 0x00000000      ID   : 0x00000000\n"
    "Src    : 0x00000000      Sta  : 0x00000000\n"
    "DestID : 0x00000000      Cmd  : 0x00000000\n"
    "SrcID  : 0x00000000      Ext  : 0x00000000\n"
    "Len    : 0x00000000      Rout : 0x00000000\n"
    "Data:\n";

// The text of cycles 1..nCycles when every read shows the bytes that the
// cycle before wrote (a loop-back) and all calls succeed.
std::string GoodCycles(int nCycles) {
    // Cycle i + 1 writes 32 bytes of value i and reads what the cycle before it wrote. For three
    // cycles the reads show 0, 0, 1 and the writes 0, 1, 2; the first 0 is the cleared loop
    // buffer, the second the first cycle's write.
    std::string z;
    for (int i = 0; i < nCycles; i++) {
        z += "IORead Data:" + Dump32(static_cast<uint8_t>(i == 0 ? 0 : i - 1));
        z += "IOWrite Data:" + Dump32(static_cast<uint8_t>(i));
    }
    return z;
}

std::vector<uint32_t> Pauses(int nCycles) {
    // One pause of 1000 comes before the cycles, then one of 500 for each completed cycle:
    // Pauses(2) is {1000, 500, 500}.
    std::vector<uint32_t> aul = {1000};
    aul.insert(aul.end(), static_cast<size_t>(nCycles), 500u);
    return aul;
}

// The two I/O hooks share abLoop, so a byte written in one cycle must appear in the next cycle's
// read dump. This ties the order of the calls to the printed text.
class CommunicationChannelTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
        fake::Driver().azCalls.clear();
        // A board whose I/O loops the last write back to the next read.
        fake::Driver().hooks.xChannelIORead = [this](MORZ_HANDLE, uint32_t, uint32_t, uint32_t ulLength, void* pv,
                                                     uint32_t) {
            // The smaller of the two lengths is copied, so a request for more than 32 bytes can't
            // run past abLoop.
            std::memcpy(pv, abLoop, ulLength < sizeof(abLoop) ? ulLength : sizeof(abLoop));
            return 0u;
        };
        fake::Driver().hooks.xChannelIOWrite = [this](MORZ_HANDLE, uint32_t, uint32_t, uint32_t ulLength, void* pv,
                                                      uint32_t) {
            std::memcpy(abLoop, pv, ulLength < sizeof(abLoop) ? ulLength : sizeof(abLoop));
            return 0u;
        };
    }

    // Checks the result and hands back the output of this run alone, which lets a test with
    // several cases compare each text from its start.
    std::string Run(uint32_t ulExpectedResult) {
        EXPECT_EQ(CommunicationChannelDemo(fake::kDriverHandle), ulExpectedResult);
        return fake::TakeOutput();
    }

    // Has to be zero before each run, since the first read shows it. A test that runs the
    // demonstration more than once clears it again, or the first dump would show the last write of
    // the run before.
    uint8_t abLoop[32] = {};
};

TEST_F(CommunicationChannelTest, NormalRoadPrintsInfoExchangeAndTenLoopedBackCycles) {
    std::vector<std::string> azArgs;
    fake::Driver().hooks.xChannelOpen = [&](MORZ_HANDLE hDriver, const char* szBoard, uint32_t ulChannel,
                                            MORZ_HANDLE* ph) {
        EXPECT_EQ(hDriver, fake::kDriverHandle);
        EXPECT_STREQ(szBoard, "morZ0");
        EXPECT_EQ(ulChannel, 0u);
        *ph = fake::kChannelHandle;
        return 0u;
    };
    fake::Driver().hooks.xChannelInfo = [](MORZ_HANDLE h, uint32_t ulSize, ChannelInfoRecord* pt) {
        EXPECT_EQ(h, fake::kChannelHandle);
        // The size the caller passes is pinned here, so a change of the record's layout shows up
        // as a failure.
        EXPECT_EQ(ulSize, 164u);
        pt->deviceNumber = 1250100;
        // Larger than the greatest signed 32-bit number, 2147483647, so printing it as signed
        // would show a negative number.
        pt->serialNumber = 4000000000u;
        // Four different numbers show which field goes where: major 3, minor 2, revision 1 and
        // build 17 must print as "3.2.1 build 17", with the revision ahead of the build.
        pt->fwMajor = 3;
        pt->fwMinor = 2;
        pt->fwBuild = 17;
        pt->fwRevision = 1;
        pt->fwNameLength = 200;  // never used as a length
        // A name that fills its field without a NUL: printed up to the field's end.
        std::memset(pt->fwName, 'N', sizeof(pt->fwName));
        // The date prints month first with two digits for month and day, so 2025, 6, 4 becomes
        // "06/04/2025".
        pt->fwYear = 2025;
        pt->fwMonth = 6;
        pt->fwDay = 4;
        pt->mailboxSize = 1596;
        return 0u;
    };
    fake::Driver().hooks.xChannelPutPacket = [](MORZ_HANDLE, MailboxPacket* pt, uint32_t ulTimeout) {
        EXPECT_EQ(ulTimeout, 10u);
        // A zero block of the packet's full size makes the comparison cover the data area as well
        // as the header words.
        static const uint8_t abZero[sizeof(MailboxPacket)] = {};
        EXPECT_EQ(std::memcmp(pt, abZero, sizeof(abZero)), 0) << "the send packet is all zero";
        return 0u;
    };
    fake::Driver().hooks.xChannelGetPacket = [](MORZ_HANDLE, uint32_t ulSize, MailboxPacket* pt,
                                                uint32_t ulTimeout) {
        EXPECT_EQ(ulSize, 1596u);
        EXPECT_EQ(ulTimeout, 20u);
        // Only these fields are set. The expected dump shows 0 for the other words, so the receive
        // packet has to be zero before the call; len 2 limits the data dump to "AB 0C ".
        pt->cmd = 0x1;
        pt->sta = 0xC00C0101;
        pt->len = 2;
        pt->data[0] = 0xAB;
        pt->data[1] = 0x0C;
        return 0u;
    };
    std::vector<uint32_t> aulWriteArgs;
    // Keeps a copy of the fixture's hook before it is replaced. The wrapper below passes each
    // write on to it; without that the reads would stay 0 and the dumps would differ from the
    // third cycle on.
    auto pfnWrite = fake::Driver().hooks.xChannelIOWrite;
    fake::Driver().hooks.xChannelIOWrite = [&](MORZ_HANDLE h, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                               void* pv, uint32_t ulTimeout) {
        // Each write adds four numbers, so ten writes give forty, and the check after the run
        // steps through them four at a time.
        aulWriteArgs.insert(aulWriteArgs.end(), {ulArea, ulOffset, ulLength, ulTimeout});
        return pfnWrite(h, ulArea, ulOffset, ulLength, pv, ulTimeout);
    };

    std::string zOutput = Run(0);

    EXPECT_EQ(zOutput, std::string(kBanner) +
                           "Communication Channel Info:\n"
                           "Device Number    : 1250100\n"
                           "Serial Number    : 4000000000\n"
                           "Firmware         : " + std::string(63, 'N') + "\n"
                           "FW Version       : 3.2.1 build 17\n"
                           "FW Date          : 06/04/2025\n"
                           "Mailbox Size     : 1596\n"
                           "Send Packet:\n" + kZeroPacketDump +
                           "Received Packet:\n"
                           "Dest   : 0x00000000      ID   : 0x00000000\n"
                           "Src    : 0x00000000      Sta  : 0xC00C0101\n"
                           "DestID : 0x00000000      Cmd  : 0x00000001\n"
                           "SrcID  : 0x00000000      Ext  : 0x00000000\n"
                           "Len    : 0x00000002      Rout : 0x00000000\n"
                           "Data:\nAB 0C \n" +
                           GoodCycles(10) + " State = 0x00000000\n" + kDashes);
    // The sleeps are recorded by the fake platform instead of being waited for, so their number
    // and length can be compared exactly.
    EXPECT_EQ(fake::Platform().aulSleeps, Pauses(10));
    // This loop would also pass on an empty list. The call list below is what pins the number of
    // writes to ten.
    for (size_t i = 0; i < aulWriteArgs.size(); i += 4) {
        EXPECT_EQ(std::vector<uint32_t>(aulWriteArgs.begin() + i, aulWriteArgs.begin() + i + 4),
                  (std::vector<uint32_t>{0, 0, 32, 10}));
    }
    EXPECT_EQ(fake::Driver().azCalls,
              (std::vector<std::string>{"xChannelOpen", "xChannelInfo", "xChannelPutPacket", "xChannelGetPacket",
                                        "xChannelIORead", "xChannelIOWrite", "xChannelIORead", "xChannelIOWrite",
                                        "xChannelIORead", "xChannelIOWrite", "xChannelIORead", "xChannelIOWrite",
                                        "xChannelIORead", "xChannelIOWrite", "xChannelIORead", "xChannelIOWrite",
                                        "xChannelIORead", "xChannelIOWrite", "xChannelIORead", "xChannelIOWrite",
                                        "xChannelIORead", "xChannelIOWrite", "xChannelIORead", "xChannelIOWrite",
                                        "xChannelClose"}));
}

TEST_F(CommunicationChannelTest, FailedOpenContinuesOnTheSameLineWithTheStateLine) {
    fake::Driver().mStatus["xChannelOpen"] = 0x800C0007;
    // The error text has no line end of its own, so " State" follows it directly on the same line.
    EXPECT_EQ(Run(0x800C0007),
              std::string(kBanner) + "Error opening Channel! State = 0x800C0007\n" + kDashes);
    EXPECT_EQ(fake::Driver().azCalls, std::vector<std::string>{"xChannelOpen"});
    // Even the pause of 1000 before the cycles is left out when the open fails.
    EXPECT_TRUE(fake::Platform().aulSleeps.empty());
}

// A failed query, send or receive is reported and the demonstration goes on
// with the pause and all ten cycles; the state line shows the last cycle's 0.
TEST_F(CommunicationChannelTest, FailedInfoSendOrReceiveStillRunsTheCycles) {
    // No info hook is set in this test, so a successful query prints zeros, an empty firmware name
    // and the date 00/00/0000.
    const std::string kZeroInfo =
        "Communication Channel Info:\n"
        "Device Number    : 0\n"
        "Serial Number    : 0\n"
        "Firmware         : \n"
        "FW Version       : 0.0.0 build 0\n"
        "FW Date          : 00/00/0000\n"
        "Mailbox Size     : 0\n";
    const std::string kZeroExchange = std::string("Send Packet:\n") + kZeroPacketDump + "Received Packet:\n" +
                                      kZeroPacketDump;
    struct Case {
        const char* szEntry;
        std::string zBeforeCycles;
        size_t nGets;
    };
    // A failed query loses the whole information block but not the exchange. A failed send loses
    // its own dump and also skips the receive, hence 0 gets. A failed receive keeps the send dump,
    // and the failed call itself counts as 1 get.
    const Case aCases[] = {
        {"xChannelInfo", "Error querying system information block\n" + kZeroExchange, 1},
        {"xChannelPutPacket", kZeroInfo + "Error sending packet to device!\n", 0},
        {"xChannelGetPacket",
         kZeroInfo + "Send Packet:\n" + kZeroPacketDump + "Error getting packet from device!\n", 1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szEntry);
        // Sleeps, call counts and the first read dump are all compared exactly, so the platform,
        // the log and the loop buffer start afresh for each case.
        fake::ResetPlatform();
        fake::Driver().azCalls.clear();
        std::memset(abLoop, 0, sizeof(abLoop));
        // One failure per case: the next case expects the entry that failed here to succeed again.
        fake::FailCall(c.szEntry, 0x800C0104);

        EXPECT_EQ(Run(0), std::string(kBanner) + c.zBeforeCycles + GoodCycles(10) + " State = 0x00000000\n" +
                              kDashes);
        EXPECT_EQ(fake::Platform().aulSleeps, Pauses(10));
        EXPECT_EQ(fake::CallCount("xChannelGetPacket"), c.nGets);
        EXPECT_EQ(fake::CallCount("xChannelClose"), 1u);
    }
}

// A failed read or write ends the cycles at once: no dump of the failed
// call, no refill, no pause in that cycle; the channel is still closed and
// the state line shows the failing status.
TEST_F(CommunicationChannelTest, FailedReadOrWriteEndsTheCyclesAtOnce) {
    struct Case {
        const char* szEntry;
        size_t nth;
        std::string zLastCycle;
        // The counts include the failing call. nPauses counts the completed cycles without the
        // 1000 at the start, so it also serves as the number of good cycles to expect.
        size_t nReads, nWrites, nPauses;
    };
    // When the third write fails, two cycles are complete and the third has already read and
    // dumped the 1 written by the second: 3 reads, 3 writes, 2 pauses. When the third read fails,
    // that cycle never gets to its write, so there are only 2 writes.
    const Case aCases[] = {
        {"xChannelIORead", 1, "Error reading IO Data area!\n", 1, 0, 0},
        {"xChannelIORead", 3, "Error reading IO Data area!\n", 3, 2, 2},
        {"xChannelIOWrite", 3, "IORead Data:" + Dump32(1) + "Error writing to IO Data area!\n", 3, 3, 2},
        {"xChannelIORead", 10, "Error reading IO Data area!\n", 10, 9, 9},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.szEntry) + " call " + std::to_string(c.nth));
        fake::ResetPlatform();
        fake::Driver().azCalls.clear();
        std::memset(abLoop, 0, sizeof(abLoop));
        fake::FailCall(c.szEntry, 0x800C010B, c.nth);

        std::string zOutput = Run(0x800C010B);

        // Only the end of the output is compared, as the text before the cycles is covered by the
        // tests above. In the first case there are no good cycles, and the call counts below show
        // that none ran.
        std::string zTail = GoodCycles(static_cast<int>(c.nPauses)) + c.zLastCycle + " State = 0x800C010B\n" +
                            kDashes;
        // Must stop the test here, because a shorter output would make the unsigned subtraction
        // below wrap round to a huge start position and substr would throw.
        ASSERT_GE(zOutput.size(), zTail.size());
        EXPECT_EQ(zOutput.substr(zOutput.size() - zTail.size()), zTail);
        EXPECT_EQ(fake::CallCount("xChannelIORead"), c.nReads);
        EXPECT_EQ(fake::CallCount("xChannelIOWrite"), c.nWrites);
        EXPECT_EQ(fake::Platform().aulSleeps, Pauses(static_cast<int>(c.nPauses)));
        EXPECT_EQ(fake::Driver().azCalls.back(), "xChannelClose");
    }
}

TEST_F(CommunicationChannelTest, FailedCloseLeavesTheStateLineAlone) {
    fake::FailCall("xChannelClose", 0x800C0002);
    // The result stays 0 as well: the status of the close reaches neither the return value nor the
    // state line.
    std::string zOutput = Run(0);
    EXPECT_NE(zOutput.find(GoodCycles(10) + " State = 0x00000000\n"), std::string::npos);
}

}  // namespace
