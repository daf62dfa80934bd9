// BlockInformationDemo against the fake driver: each block read, dumped
// and written back, and the reports of refused status-block write-backs.
#include "demos/morz_demos.h"
#include "fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs BlockInformationDemo against a fake driver whose three block entries are backed by the
// FakeBlock fields of the fixture. Each hook passes its call to ServeBlock, which answers a read
// from the stored bytes, records a write-back and returns the status chosen for that block. The
// tests then compare the printed text, the returned status and the recorded calls. A test that
// wants another outcome changes a block's write status or makes an entry fail before it runs the
// demo.
const char kBanner[] = "\n--- Read / Write Block Information ---\n";
const char kDashes[] = "----------------------------------------------------\n";
const char kNote[] = "Note: this is expected to fail, as this block must not be written by Host \n";

// The expected texts spell this value out, in small letters in the report lines and in capitals in
// the state line, so a change here has to be made there too.
constexpr uint32_t kAccessDenied = 0x800C0109;

// What each block's fake holds and what was written back to it.
struct FakeBlock {
    uint8_t abContent[4];
    // Returned for writes only; a read that reaches ServeBlock succeeds.
    uint32_t ulWriteStatus;
    std::vector<std::vector<uint8_t>> aWrites;
    std::vector<uint32_t> aulArgs;  // cmd, offset, length of every call
};

// Any command but BLOCK_CMD_READ is handled as a write. Four bytes are copied whatever ulLength
// says, so pv must have room for four; the length asked for is only recorded, for the test to
// compare.
uint32_t ServeBlock(FakeBlock* ptBlock, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pv) {
    ptBlock->aulArgs.insert(ptBlock->aulArgs.end(), {ulCmd, ulOffset, ulLength});
    uint8_t* pb = static_cast<uint8_t*>(pv);
    if (ulCmd == BLOCK_CMD_READ) {
        std::memcpy(pb, ptBlock->abContent, 4);
        return 0;
    }
    // Recorded before the status is returned, so a refused write-back leaves its bytes here as
    // well.
    ptBlock->aWrites.emplace_back(pb, pb + 4);
    return ptBlock->ulWriteStatus;
}

class BlockInformationTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(fake::BindFakeDriver(), 0u);
        // Binding calls morZInitDriver. Without this clear the exact call list in the failed-open
        // test would start with that name.
        fake::Driver().azCalls.clear();
        fake::DriverHooks& h = fake::Driver().hooks;
        // The hooks hold the fixture's address, so they may be called only while this test object
        // lives.
        h.xChannelControlBlock = [this](MORZ_HANDLE, uint32_t c, uint32_t o, uint32_t l, void* pv) {
            return ServeBlock(&tControl, c, o, l, pv);
        };
        h.xChannelCommonStatusBlock = [this](MORZ_HANDLE, uint32_t c, uint32_t o, uint32_t l, void* pv) {
            return ServeBlock(&tCommon, c, o, l, pv);
        };
        h.xChannelExtendedStatusBlock = [this](MORZ_HANDLE, uint32_t c, uint32_t o, uint32_t l, void* pv) {
            return ServeBlock(&tExtended, c, o, l, pv);
        };
    }

    // Blocks() repeats these bytes as text. The contents differ from block to block, so a dump of
    // the wrong block fails the comparison.
    FakeBlock tControl{{0x01, 0x00, 0x00, 0x80}, 0, {}, {}};
    FakeBlock tCommon{{0x07, 0x00, 0x00, 0x00}, kAccessDenied, {}, {}};
    FakeBlock tExtended{{0x0A, 0xFF, 0x00, 0x00}, kAccessDenied, {}, {}};
};

// The text of the three blocks for the contents set up above, with the
// given reports after the two status-block write-backs.
std::string Blocks(const std::string& zCommonReport, const std::string& zExtendedReport) {
    // The control block has no report argument, because a refused control write-back prints
    // nothing.
    return "Read CONTROL Block\n01 00 00 80 \n"
           "\nWrite CONTROL Block \n"
           "\nRead COMMON Status Block\n07 00 00 00 \n"
           "\nWrite COMMON Status Block \n" +
           zCommonReport +
           "\nRead EXTENDED Status Block\n0A FF 00 00 \n"
           "\nWrite EXTENDED Status Block \n" +
           zExtendedReport;
}

TEST_F(BlockInformationTest, RefusedStatusBlockWriteBacksAreReportedWithTheNote) {
    EXPECT_EQ(BlockInformationDemo(fake::kDriverHandle), kAccessDenied);
    EXPECT_EQ(fake::TakeOutput(),
              kBanner +
                  Blocks(std::string("Error writing to common status block. lRet = 0x800c0109\n") + kNote,
                         std::string("Error writing to extended status block. lRet = 0x800c0109\n") + kNote) +
                  " State = 0x800C0109\n" + kDashes);
    // Each block is read and written back unchanged, bytes 0 to 3.
    for (FakeBlock* pt : {&tControl, &tCommon, &tExtended}) {
        // Six values mean exactly two calls, the read before the write, both at offset 0 with
        // length 4.
        EXPECT_EQ(pt->aulArgs, (std::vector<uint32_t>{BLOCK_CMD_READ, 0, 4, BLOCK_CMD_WRITE, 0, 4}));
        // Stops the test here if nothing was written, since the next line indexes the first write.
        ASSERT_EQ(pt->aWrites.size(), 1u);
        EXPECT_EQ(pt->aWrites[0], std::vector<uint8_t>(pt->abContent, pt->abContent + 4));
    }
    EXPECT_EQ(fake::Driver().azCalls.back(), "xChannelClose");
}

// Only the status-block write-backs are reported, and the state line
// shows the extended block's write-back alone.
TEST_F(BlockInformationTest, WriteBackOutcomesDecideReportsAndStateLine) {
    struct Case {
        const char* szName;
        uint32_t ulControl, ulCommon, ulExtended;
        bool bCommonReport, bExtendedReport;
        const char* szState;
    };
    // The last row uses a status of its own, so that the state line can be told from one that
    // shows kAccessDenied. The third row keeps a zero state although the common block was refused.
    const Case aCases[] = {
        {"all accepted", 0, 0, 0, false, false, "0x00000000"},
        {"control refused", 0x800C0002, 0, 0, false, false, "0x00000000"},
        {"common refused only", 0, kAccessDenied, 0, true, false, "0x00000000"},
        {"extended refused only", 0, 0, 0x12345678, false, true, "0x12345678"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        tControl.ulWriteStatus = c.ulControl;
        tCommon.ulWriteStatus = c.ulCommon;
        tExtended.ulWriteStatus = c.ulExtended;
        BlockInformationDemo(fake::kDriverHandle);
        std::string zCommon = c.bCommonReport
                                  ? std::string("Error writing to common status block. lRet = 0x800c0109\n") + kNote
                                  : "";
        std::string zExtended =
            c.bExtendedReport ? std::string("Error writing to extended status block. lRet = 0x12345678\n") + kNote
                              : "";
        EXPECT_EQ(fake::TakeOutput(),
                  kBanner + Blocks(zCommon, zExtended) + " State = " + c.szState + "\n" + kDashes);
    }
}

// A failed read is not reported: the buffer, zero-filled again before each
// read, is dumped and written back as zeros.
TEST_F(BlockInformationTest, FailedReadDumpsAndWritesBackZeros) {
    // Only the read is replaced: the write-back still reaches ServeBlock, which records it and
    // answers 0x800c0109. The fake block holds 07 in its first byte, so the zeros in the dump
    // cannot come from it.
    fake::FailCall("xChannelCommonStatusBlock", 0x800C0002);
    BlockInformationDemo(fake::kDriverHandle);
    std::string zOutput = fake::TakeOutput();
    EXPECT_NE(zOutput.find("\nRead COMMON Status Block\n00 00 00 00 \n\nWrite COMMON Status Block \n"
                           "Error writing to common status block. lRet = 0x800c0109\n"),
              std::string::npos)
        << zOutput;
    ASSERT_EQ(tCommon.aWrites.size(), 1u);
    EXPECT_EQ(tCommon.aWrites[0], std::vector<uint8_t>(4, 0));
}

TEST_F(BlockInformationTest, FailedOpenPrintsItsLineAndClosesNothing) {
    fake::Driver().mStatus["xChannelOpen"] = 0x800C0101;
    EXPECT_EQ(BlockInformationDemo(fake::kDriverHandle), 0x800C0101u);
    EXPECT_EQ(fake::TakeOutput(), std::string(kBanner) + "Error opening Channel!\n State = 0x800C0101\n" + kDashes);
    // The exact list rules out block calls as well as a close after the refused open.
    EXPECT_EQ(fake::Driver().azCalls, std::vector<std::string>{"xChannelOpen"});
}

}  // namespace
