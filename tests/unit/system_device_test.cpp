// SystemDeviceDemo against the fake driver: the whole exchange, and each
// failing call with what it prints and what the state line shows.
#include "demos/morz_demos.h"
#include "demos/system_device.h"
#include "fixture.h"
#include "records/morz_records.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kBanner[] = "\n---------- System Device handling demo ----------\n";

// The values that the xSysdeviceInfo hook writes, as the demo must print them. 0xFFFFFFFF has to
// come out as 4294967295 and 0x80000001 as 2147483649; a signed conversion would print negative
// numbers and fail the comparison.
const char kBlockLines[] =
    "System Channel Info Block:\n"
    "DPM Size         : 65536\n"
    "Device Number    : 4294967295\n"
    "Serial Number    : 2147483649\n"
    "Manufacturer     : 65535\n"
    "Production Date  : 6428\n"
    "Device Class     : 6\n"
    "HW Revision      : 255\n"
    "HW Compatibility : 1\n";

// The demo sends an all-zero packet, so the length is 0 and nothing follows the Data heading, not
// even an empty line.
const char kSendDump[] =
    "Send Packet:\n"
    "Dest   : 0x00000000      ID   : 0x00000000\n"
    "Src    : 0x00000000      Sta  : 0x00000000\n"
    "DestID : 0x00000000      Cmd  : 0x00000000\n"
    "SrcID  : 0x00000000      Ext  : 0x00000000\n"
    "Len    : 0x00000000      Rout : 0x00000000\n"
    "Data:\n";

// Src, Ext and the third data byte are not written by the xSysdeviceGetPacket hook. Their zeros
// must already be in the demo's packet, so leftover bytes would show up here. Len is 3, hence
// three data bytes, each with a trailing space.
const char kRecvDump[] =
    "Received Packet:\n"
    "Dest   : 0x00000020      ID   : 0x00000077\n"
    "Src    : 0x00000000      Sta  : 0xC0000004\n"
    "DestID : 0x00000001      Cmd  : 0x00000001\n"
    "SrcID  : 0x00000002      Ext  : 0x00000000\n"
    "Len    : 0x00000003      Rout : 0x80000000\n"
    "Data:\n"
    "0A FF 00 \n";

// Takes the send count first, as the line prints it, while the xSysdeviceGetMBXState hook has the
// receive pointer first. Two ten-digit counts make 73 characters, so the buffer holds the longest
// line.
std::string MailboxLine(uint32_t ulSend, uint32_t ulRecv) {
    char sz[96];
    std::snprintf(sz, sizeof(sz), "System Mailbox State: MaxSend = %u, Pending Receive = %u\n", ulSend, ulRecv);
    return sz;
}

std::string StateLines(uint32_t ulStatus) {
    char sz[32];
    std::snprintf(sz, sizeof(sz), " State = 0x%08X\n", ulStatus);
    return std::string(sz) + "----------------------------------------------------\n";
}

class SystemDeviceTest : public SystemTest {
protected:
    // Raised by the put hook and lowered by the get hook, so the state query gives 0 before the
    // send, 1 after it and 0 once the confirmation is fetched.
    uint32_t ulPending = 0;  // confirmations in the fake's receive mailbox

    // Binds the fake once for the whole test; the loop over the cases resets the driver but does
    // not bind again.
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
    }

    // A system device of board "morZ0" that checks the arguments it is given.
    void InstallSystemDevice() {
        // The cases share one fixture object, and a case whose fetch fails ends with a
        // confirmation still waiting. Without this the next case would start at 1.
        ulPending = 0;
        fake::DriverHooks& h = fake::Driver().hooks;
        // The hooks check with EXPECT, not ASSERT: an ASSERT returns without a value, which does
        // not compile in a lambda that returns a status.
        h.xSysdeviceOpen = [](MORZ_HANDLE hDriver, const char* szBoard, MORZ_HANDLE* ph) {
            EXPECT_EQ(hDriver, fake::kDriverHandle);
            EXPECT_STREQ(szBoard, "morZ0");
            *ph = fake::kSysdeviceHandle;
            return 0u;
        };
        h.xSysdeviceInfo = [](MORZ_HANDLE hSys, uint32_t ulCmd, uint32_t ulSize, SystemInfoBlock* pt) {
            EXPECT_EQ(hSys, fake::kSysdeviceHandle);
            EXPECT_EQ(ulCmd, 2u);
            EXPECT_EQ(ulSize, 48u);
            std::memset(pt, 0x5A, sizeof(*pt));  // the spans the system does not read
            pt->dpmSize = 65536;
            pt->deviceNumber = 0xFFFFFFFF;
            pt->serialNumber = 0x80000001;
            pt->manufacturer = 65535;
            pt->productionDate = 6428;
            pt->deviceClass = 6;
            pt->hwRevision = 255;
            pt->hwCompatibility = 1;
            return 0u;
        };
        // A mailbox with one send slot whose confirmations wait until fetched.
        h.xSysdeviceGetMBXState = [this](MORZ_HANDLE, uint32_t* pulRecv, uint32_t* pulSend) {
            *pulRecv = ulPending;
            *pulSend = 1;
            return 0u;
        };
        h.xSysdevicePutPacket = [this](MORZ_HANDLE, MailboxPacket* pt, uint32_t ulTimeout) {
            EXPECT_EQ(ulTimeout, 10u);
            const uint8_t* pb = reinterpret_cast<const uint8_t*>(pt);
            for (size_t i = 0; i < sizeof(*pt); i++) {
                if (pb[i] != 0) {
                    ADD_FAILURE() << "send packet byte " << i << " is not 0";
                    // One report per packet is enough; without the break every non-zero byte would
                    // add its own failure.
                    break;
                }
            }
            ulPending++;
            return 0u;
        };
        h.xSysdeviceGetPacket = [this](MORZ_HANDLE, uint32_t ulSize, MailboxPacket* pt, uint32_t ulTimeout) {
            EXPECT_EQ(ulSize, 1596u);
            EXPECT_EQ(ulTimeout, 20u);
            pt->dest = 0x20;
            pt->destId = 1;
            pt->srcId = 2;
            pt->len = 3;
            pt->id = 0x77;
            pt->sta = 0xC0000004;
            pt->cmd = 1;
            pt->rout = 0x80000000;
            pt->data[0] = 0x0A;
            pt->data[1] = 0xFF;
            ulPending--;
            return 0u;
        };
    }
};

TEST_F(SystemDeviceTest, EachFailingCallPrintsItsRoad) {
    struct Case {
        const char* szEntry;     // the entry that fails; nullptr: none
        // Counted within one case. A full exchange queries the mailbox state three times, so 2
        // picks the query after the send.
        size_t nth;              // which call of it fails; 0: every call
        uint32_t ulStatus;
        std::string zExpected;   // everything between the banner and the state line
        uint32_t ulReturned;     // the status on the state line
        // 0 only when the open fails, as there is no handle to close then.
        size_t nCloses;
    };
    const uint32_t kFail = 0x800C0014;
    // Failures of the open, the put and the get end the exchange and reach the state line.
    // Failures of the info query, the mailbox query and the close leave the returned status at 0,
    // and the exchange runs to its end. After a failed put, neither dump is printed but the device
    // is still closed.
    const Case aCases[] = {
        {nullptr, 1, 0,
         kBlockLines + MailboxLine(1, 0) + kSendDump + MailboxLine(1, 1) + kRecvDump + MailboxLine(1, 0),
         0, 1},
        {"xSysdeviceOpen", 1, 0x800C0007, "Error opening SystemDevice!\n", 0x800C0007, 0},
        {"xSysdeviceInfo", 1, kFail,
         "Error querying system information block\n" + MailboxLine(1, 0) + kSendDump + MailboxLine(1, 1) +
             kRecvDump + MailboxLine(1, 0),
         0, 1},
        {"xSysdeviceGetMBXState", 0, kFail,
         kBlockLines + MailboxLine(0, 0) + kSendDump + MailboxLine(0, 0) + kRecvDump + MailboxLine(0, 0),
         0, 1},
        // A failing second query leaves the counts that the first one wrote.
        {"xSysdeviceGetMBXState", 2, kFail,
         kBlockLines + MailboxLine(1, 0) + kSendDump + MailboxLine(1, 0) + kRecvDump + MailboxLine(1, 0),
         0, 1},
        {"xSysdevicePutPacket", 1, 0x800C0013,
         kBlockLines + MailboxLine(1, 0) + "Error sending packet to device!\n", 0x800C0013, 1},
        {"xSysdeviceGetPacket", 1, kFail,
         kBlockLines + MailboxLine(1, 0) + kSendDump + MailboxLine(1, 1) + "Error getting packet from device!\n",
         kFail, 1},
        {"xSysdeviceClose", 1, 0x800C0002,
         kBlockLines + MailboxLine(1, 0) + kSendDump + MailboxLine(1, 1) + kRecvDump + MailboxLine(1, 0),
         0, 1},
    };
    for (const Case& c : aCases) {
        // A null entry name must not reach the string concatenation. The failing second query is
        // labelled xSysdeviceGetMBXState@2.
        SCOPED_TRACE(c.szEntry == nullptr ? "no failure" : c.szEntry + std::string("@") + std::to_string(c.nth));
        fake::ResetDriver();
        InstallSystemDevice();
        if (c.szEntry != nullptr) {
            fake::FailCall(c.szEntry, c.ulStatus, c.nth);
        }
        EXPECT_EQ(SystemDeviceDemo(fake::kDriverHandle), c.ulReturned);
        // Compared as one string, so an extra, missing or reordered line fails as well.
        EXPECT_EQ(fake::TakeOutput(), kBanner + c.zExpected + StateLines(c.ulReturned));
        EXPECT_EQ(fake::CallCount("xSysdeviceClose"), c.nCloses);
    }
}

}  // namespace
