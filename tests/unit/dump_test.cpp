// The hexadecimal dumps: row layout, byte format, packet headers, and that
// neither dump reads a byte beyond what it is given. The data under test
// ends right where an inaccessible page begins, so a read past it crashes
// the test instead of passing unnoticed.
#include "fixture.h"
#include "guard_pages.h"
#include "records/morz_records.h"

#include <cstring>
#include <string>

namespace {

// n writable bytes that end at an inaccessible page.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t n) {
        size_t nPage = support::PageSize();
        m_nTotal = (n + nPage - 1) / nPage * nPage + nPage;
        void* pv = support::AllocatePages(m_nTotal);
        if (pv == nullptr) {
            ADD_FAILURE() << "allocating pages failed";
            return;
        }
        m_pbBase = static_cast<uint8_t*>(pv);
        if (!support::ProtectPages(m_pbBase + m_nTotal - nPage, nPage)) ADD_FAILURE() << "protecting a page failed";
        m_pbData = m_pbBase + m_nTotal - nPage - n;
    }
    ~GuardedBytes() {
        if (m_pbBase != nullptr) support::FreePages(m_pbBase, m_nTotal);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* data() { return m_pbData; }

private:
    uint8_t* m_pbBase = nullptr;
    uint8_t* m_pbData = nullptr;
    size_t m_nTotal = 0;
};

using DumpTest = SystemTest;

TEST_F(DumpTest, DumpDataRowsAndByteFormat) {
    uint8_t abPattern[32];
    for (size_t i = 0; i < sizeof(abPattern); i++) abPattern[i] = static_cast<uint8_t>(i);
    abPattern[0] = 0x0A;
    abPattern[1] = 0xFF;
    const std::string zRow1 = "0A FF 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
    const std::string zRow2 = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F ";

    struct Case {
        uint32_t ulLength;
        std::string zExpected;
    };
    const Case aCases[] = {
        {0, "\n"},
        {1, "\n0A \n"},
        {2, "\n0A FF \n"},
        {16, "\n" + zRow1 + "\n"},
        {17, "\n" + zRow1 + "\n10 \n"},
        {32, "\n" + zRow1 + "\n" + zRow2 + "\n"},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE("length " + std::to_string(tCase.ulLength));
        GuardedBytes tBytes(tCase.ulLength);
        std::memcpy(tBytes.data(), abPattern, tCase.ulLength);
        DumpData(tBytes.data(), tCase.ulLength);
        EXPECT_EQ(fake::TakeOutput(), tCase.zExpected);
    }
}

const char kszZeroHeader[] =
    "Dest   : 0x00000000      ID   : 0x00000000\n"
    "Src    : 0x00000000      Sta  : 0x00000000\n"
    "DestID : 0x00000000      Cmd  : 0x00000000\n"
    "SrcID  : 0x00000000      Ext  : 0x00000000\n";

TEST_F(DumpTest, AllZeroPacketShowsZeroWordsAndAnEmptyDataDump) {
    GuardedBytes tBytes(sizeof(MailboxPacket));
    MailboxPacket* ptPacket = reinterpret_cast<MailboxPacket*>(tBytes.data());
    std::memset(ptPacket, 0, sizeof(*ptPacket));

    DumpPacket(ptPacket);

    EXPECT_EQ(fake::TakeOutput(), std::string(kszZeroHeader) +
                                      "Len    : 0x00000000      Rout : 0x00000000\n"
                                      "Data:\n");
}

TEST_F(DumpTest, PacketHeaderPairsTheWordsAndDumpsLenDataBytes) {
    GuardedBytes tBytes(sizeof(MailboxPacket));
    MailboxPacket* ptPacket = reinterpret_cast<MailboxPacket*>(tBytes.data());
    std::memset(ptPacket, 0xEE, sizeof(*ptPacket));  // bytes past len must not show
    ptPacket->dest = 0x00000001;
    ptPacket->src = 0x0000ABCD;
    ptPacket->destId = 0x12345678;
    ptPacket->srcId = 0xFFFFFFFF;
    ptPacket->len = 20;
    ptPacket->id = 0x80000000;
    ptPacket->sta = 0xC0DE0001;
    ptPacket->cmd = 0x00000A0B;
    ptPacket->ext = 0x7FFFFFFF;
    ptPacket->rout = 0x00000010;
    for (uint8_t i = 0; i < 20; i++) ptPacket->data[i] = static_cast<uint8_t>(0xE0 + i);

    DumpPacket(ptPacket);

    EXPECT_EQ(fake::TakeOutput(),
              "Dest   : 0x00000001      ID   : 0x80000000\n"
              "Src    : 0x0000ABCD      Sta  : 0xC0DE0001\n"
              "DestID : 0x12345678      Cmd  : 0x00000A0B\n"
              "SrcID  : 0xFFFFFFFF      Ext  : 0x7FFFFFFF\n"
              "Len    : 0x00000014      Rout : 0x00000010\n"
              "Data:\n"
              "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF \n"
              "F0 F1 F2 F3 \n");
}

TEST_F(DumpTest, LenBeyondTheDataAreaDumpsTheWholeAreaAndNothingPastIt) {
    // The dump of the 1556 bytes of the area: 97 rows of 16 and one of 4.
    std::string zAreaDump = "Data:";
    for (uint32_t i = 0; i < MAILBOX_DATA_SIZE; i++) {
        if (i % 16 == 0) zAreaDump += "\n";
        zAreaDump += "A5 ";
    }
    zAreaDump += "\n";

    struct Case {
        uint32_t ulLen;
        const char* szLenLine;
    };
    const Case aCases[] = {
        {1556, "Len    : 0x00000614      Rout : 0x00000000\n"},
        {1557, "Len    : 0x00000615      Rout : 0x00000000\n"},
        {0xFFFFFFFF, "Len    : 0xFFFFFFFF      Rout : 0x00000000\n"},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.szLenLine);
        GuardedBytes tBytes(sizeof(MailboxPacket));
        MailboxPacket* ptPacket = reinterpret_cast<MailboxPacket*>(tBytes.data());
        std::memset(ptPacket, 0, sizeof(*ptPacket));
        std::memset(ptPacket->data, 0xA5, sizeof(ptPacket->data));
        ptPacket->len = tCase.ulLen;

        DumpPacket(ptPacket);

        EXPECT_EQ(fake::TakeOutput(), kszZeroHeader + std::string(tCase.szLenLine) + zAreaDump);
    }
}

// A driver's text made fit to print: up to its first NUL or the end of its
// field (read no further: the field ends at a guard page), each control
// byte shown as '?', every other byte (UTF-8 among them) as it is.
TEST(VisibleTextTest, StopsAtTheFieldAndShowsControlBytesAsPlaceholders) {
    struct Case {
        const char* szName;
        std::string zField;   // the whole field, as the driver left it
        size_t nOut;          // the copy's buffer
        std::string zShown;
    };
    const Case aCases[] = {
        {"plain text with its NUL", std::string("morZ0\0junk", 11), 12, "morZ0"},
        {"no NUL: the whole field", "NoNulNoNul", 11, "NoNulNoNul"},
        {"escape sequence and line break", "A\x1b[2J\nB", 12, "A?[2J?B"},
        {"every control byte, DEL too", std::string("\x01\x09\x0a\x0d\x1f\x7f", 6), 7, "??????"},
        {"bytes from 0x80 up are kept", "\xc3\xa9\xff ~", 6, "\xc3\xa9\xff ~"},
        {"a smaller buffer cuts the copy", "abcdef", 4, "abc"},
    };
    for (const Case& tCase : aCases) {
        SCOPED_TRACE(tCase.szName);
        GuardedBytes tField(tCase.zField.size());
        std::memcpy(tField.data(), tCase.zField.data(), tCase.zField.size());
        char azOut[16];
        std::memset(azOut, 'X', sizeof(azOut));
        const char* sz = VisibleText(azOut, tCase.nOut, reinterpret_cast<const char*>(tField.data()), tCase.zField.size());
        EXPECT_EQ(sz, azOut);
        EXPECT_EQ(std::string(sz), tCase.zShown);
    }
}

}  // namespace
