// The simulated board's communication channel, driven through the built
// driver library's exports: what a caller may and may not do with channel
// 0 of "morZ0", and the statuses it gets.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Handle = void*;

// The library gets this as an untyped buffer, so the field order and widths are the contract. Ten
// 4-byte words make a 40-byte header, and 40 + 1556 gives 1596.
struct Packet {  // 1596 bytes: ten header words and the data area
    uint32_t dest, src, destId, srcId, len, id, sta, cmd, ext, rout;
    uint8_t data[1556];
};
// The tests pass sizeof(Packet) as the buffer size, so padding would both shift the fields and
// change the size that the library is told.
static_assert(sizeof(Packet) == 1596, "packet");

// Zero is success. The other statuses are compared by exact value, so a call that fails for a
// different reason than expected fails the test too.
constexpr uint32_t kOk = 0;
constexpr uint32_t kErrInvalidHandle = 0x800C0002;
constexpr uint32_t kErrBufferTooSmall = 0x800C0006;
constexpr uint32_t kErrUnknownBoard = 0x800C0007;
constexpr uint32_t kErrUnknownChannel = 0x800C0011;
constexpr uint32_t kErrCommand = 0x800C0102;
constexpr uint32_t kErrSendTimeout = 0x800C0013;
constexpr uint32_t kErrReceiveTimeout = 0x800C0014;
constexpr uint32_t kErrPacketLength = 0x800C0015;
constexpr uint32_t kErrIoArea = 0x800C0106;
constexpr uint32_t kErrIoRange = 0x800C0107;
constexpr uint32_t kErrBlockRange = 0x800C0108;
constexpr uint32_t kErrAccessDenied = 0x800C0109;
constexpr uint32_t kErrHostNotReady = 0x800C010A;
constexpr uint32_t kErrNoCommunication = 0x800C010B;

// The library's entries that these tests call.
struct Driver {
    // Null until the library is loaded; TearDown uses that to tell whether there is anything to
    // shut down.
    void* pvLibrary = nullptr;
    // Bind copies an untyped address into each pointer, so the compiler cannot check these
    // signatures against the exports; each must be kept in step by hand.
    uint32_t (*morZInitDriver)(void*);
    uint32_t (*morZDeinitDriver)();
    uint32_t (*xDriverOpen)(Handle*);
    uint32_t (*xDriverGetErrorDescription)(uint32_t, char*, uint32_t);
    uint32_t (*xChannelOpen)(Handle, const char*, uint32_t, Handle*);
    uint32_t (*xChannelClose)(Handle);
    uint32_t (*xChannelInfo)(Handle, uint32_t, void*);
    uint32_t (*xChannelPutPacket)(Handle, void*, uint32_t);
    uint32_t (*xChannelGetPacket)(Handle, uint32_t, void*, uint32_t);
    uint32_t (*xChannelIORead)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t);
    uint32_t (*xChannelIOWrite)(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t);
    uint32_t (*xChannelControlBlock)(Handle, uint32_t, uint32_t, uint32_t, void*);
    uint32_t (*xChannelCommonStatusBlock)(Handle, uint32_t, uint32_t, uint32_t, void*);
    uint32_t (*xChannelExtendedStatusBlock)(Handle, uint32_t, uint32_t, uint32_t, void*);
    uint32_t (*xChannelHostState)(Handle, uint32_t, uint32_t*, uint32_t);
    uint32_t (*xChannelBusState)(Handle, uint32_t, uint32_t*, uint32_t);
};

// Copies the address bytewise because C++ does not guarantee a cast from an object pointer to a
// function pointer. This relies on both having the same size. The return type must stay void, as
// ASSERT_NE leaves the function with a plain return.
template <typename TFn>
void Bind(void* pvLibrary, TFn* ppfn, const char* szName) {
    void* pv = e2e::LibraryEntry(pvLibrary, szName);
    ASSERT_NE(pv, nullptr) << szName;
    std::memcpy(ppfn, &pv, sizeof(pv));
}

class SimChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        d.pvLibrary = e2e::OpenLibrary(e2e::SimPath());
        ASSERT_NE(d.pvLibrary, nullptr) << e2e::SimPath();
// One token serves as both member name and export name, so renaming a member of Driver changes the
// symbol that is looked up.
#define BIND(name) Bind(d.pvLibrary, &d.name, #name)
        BIND(morZInitDriver);
        BIND(morZDeinitDriver);
        BIND(xDriverOpen);
        BIND(xDriverGetErrorDescription);
        BIND(xChannelOpen);
        BIND(xChannelClose);
        BIND(xChannelInfo);
        BIND(xChannelPutPacket);
        BIND(xChannelGetPacket);
        BIND(xChannelIORead);
        BIND(xChannelIOWrite);
        BIND(xChannelControlBlock);
        BIND(xChannelCommonStatusBlock);
        BIND(xChannelExtendedStatusBlock);
        BIND(xChannelHostState);
        BIND(xChannelBusState);
#undef BIND
        // Static storage makes the 40 bytes zero and keeps them valid after SetUp returns.
        static uint8_t abInit[40];
        ASSERT_EQ(d.morZInitDriver(abInit), kOk);
        // The order is fixed: the driver is initialised first, its handle comes next, and the
        // channel is opened through that handle.
        ASSERT_EQ(d.xDriverOpen(&hDriver), kOk);
        ASSERT_EQ(d.xChannelOpen(hDriver, "morZ0", 0, &hChannel), kOk);
        ASSERT_NE(hChannel, nullptr);
    }

    // GoogleTest runs this even when SetUp stopped at a failed assertion, hence the null checks.
    // The channel is closed before the driver is de-initialised, and unloading comes last because
    // the calls before it run code inside the library.
    void TearDown() override {
        if (d.pvLibrary == nullptr) return;
        if (hChannel != nullptr) d.xChannelClose(hChannel);
        d.morZDeinitDriver();
        e2e::CloseLibrary(d.pvLibrary);
    }

    // The buffer starts zeroed, so the result is an empty string if the call writes nothing.
    std::string Describe(uint32_t ulStatus) {
        char az[256] = {};
        d.xDriverGetErrorDescription(ulStatus, az, sizeof(az));
        return az;
    }

    Driver d;
    Handle hDriver = nullptr;
    Handle hChannel = nullptr;
};

TEST_F(SimChannelTest, OpenNeedsAKnownBoardAndChannelAndADriverHandle) {
    Handle h = nullptr;
    EXPECT_EQ(d.xChannelOpen(hDriver, "morZ1", 0, &h), kErrUnknownBoard);
    // A mere prefix of the board's name must not match.
    EXPECT_EQ(d.xChannelOpen(hDriver, "morZ", 0, &h), kErrUnknownBoard);
    EXPECT_EQ(d.xChannelOpen(hDriver, "morZ0", 2, &h), kErrUnknownChannel);
    // Channel 1 is the board's second channel, opened under its alias too.
    ASSERT_EQ(d.xChannelOpen(hDriver, "PressLine1", 1, &h), kOk);
    EXPECT_NE(h, hChannel);
    EXPECT_EQ(d.xChannelClose(h), kOk);
    h = nullptr;
    // A channel handle is a live handle of the wrong kind; it must be refused where a driver
    // handle is expected, and h must stay null.
    EXPECT_EQ(d.xChannelOpen(hChannel, "morZ0", 0, &h), kErrInvalidHandle);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(d.xChannelClose(hChannel), kOk);
    EXPECT_EQ(d.xChannelClose(hChannel), kErrInvalidHandle);
    uint8_t ab[4];
    EXPECT_EQ(d.xChannelIORead(hChannel, 0, 0, 4, ab, 10), kErrInvalidHandle);
    // Keeps TearDown from closing the handle again.
    hChannel = nullptr;
}

TEST_F(SimChannelTest, InfoWritesTheWholeRecordOrNothing) {
    // Larger than the 164-byte record, so that a write past its end lands in the 0xEE filling and
    // shows at ab[164].
    uint8_t ab[200];
    std::memset(ab, 0xEE, sizeof(ab));
    EXPECT_EQ(d.xChannelInfo(hChannel, 164, ab), kOk);
    EXPECT_STREQ(reinterpret_cast<char*>(ab + 49), "morZ Cyclic Master");
    uint32_t ulMailboxSize;
    // Copied out because a byte array has no alignment guarantee for a 32-bit read.
    std::memcpy(&ulMailboxSize, ab + 132, 4);
    EXPECT_EQ(ulMailboxSize, 1596u);
    EXPECT_EQ(ab[164], 0xEE);

    // A size below the record is refused, and nothing is written.
    for (uint32_t ulSize : {0u, 40u, 163u}) {
        std::memset(ab, 0xEE, sizeof(ab));
        EXPECT_EQ(d.xChannelInfo(hChannel, ulSize, ab), kErrBufferTooSmall) << ulSize;
        // Counting the filler bytes over the whole buffer also catches a partial record, even at
        // 163, one byte short.
        EXPECT_EQ(std::count(ab, ab + sizeof(ab), 0xEE), static_cast<long>(sizeof(ab))) << ulSize;
    }
}

// The firmware answers one request after another. It holds the receive
// mailbox and a queue of 16 answers; the next request then stays in the
// send mailbox and a further put times out. An empty mailbox times out too.
TEST_F(SimChannelTest, MailboxAnswersRequestsAndTimesOut) {
    Packet tRequest = {};
    // One answer in the receive mailbox, 16 in the queue and one request still waiting make 1 + 16
    // + 1 = 18. The ids 0 to 17 later prove the order.
    for (int i = 0; i < 18; i++) {
        tRequest.id = static_cast<uint32_t>(i);
        tRequest.cmd = 0x2E00;
        EXPECT_EQ(d.xChannelPutPacket(hChannel, &tRequest, 100), kOk) << "request " << i;
    }
    EXPECT_EQ(d.xChannelPutPacket(hChannel, &tRequest, 5), kErrSendTimeout);

    Packet tAnswer;
    std::memset(&tAnswer, 0xEE, sizeof(tAnswer));
    // One byte less than the 40-byte header. The refused read must not consume the answer: the
    // next read still gets id 0.
    EXPECT_EQ(d.xChannelGetPacket(hChannel, 39, &tAnswer, 0), kErrBufferTooSmall);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&tAnswer)[0], 0xEE);
    EXPECT_EQ(d.xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 0), kOk);
    EXPECT_EQ(tAnswer.id, 0u) << "the oldest confirmation first";
    // The confirmation carries the request's command plus one, 0x2E00 becoming 0x2E01. The put
    // itself succeeded; the refusal of the command arrives in sta.
    EXPECT_EQ(tAnswer.cmd, 0x2E01u);
    EXPECT_EQ(tAnswer.len, 0u);
    EXPECT_NE(tAnswer.sta, 0u);
    // rfind with position 0 tests only the start of the text, so npos means that it does not begin
    // with "Unknown error".
    EXPECT_EQ(Describe(tAnswer.sta).rfind("Unknown error", 0), std::string::npos) << Describe(tAnswer.sta);

    // The request left in the send mailbox is answered once there is room.
    for (uint32_t i = 1; i < 18; i++) {
        ASSERT_EQ(d.xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 100), kOk) << i;
        EXPECT_EQ(tAnswer.id, i);
    }
    // The put that timed out must have left nothing behind, so no answer follows id 17.
    EXPECT_EQ(d.xChannelGetPacket(hChannel, sizeof(tAnswer), &tAnswer, 5), kErrReceiveTimeout);

    // One more than the 1556 bytes of the data area.
    tRequest.len = 1557;
    EXPECT_EQ(d.xChannelPutPacket(hChannel, &tRequest, 0), kErrPacketLength);
}

// Outputs come back as inputs once the bus has carried them to the peer and
// back (two cycles); nothing outside the 5760-byte images is read or
// written, and a refused call leaves the caller's buffer alone.
TEST_F(SimChannelTest, IoLoopsBackAndStaysInsideTheImages) {
    std::vector<uint8_t> abOut(1596), abIn(1596, 0xEE);
    // The pattern wraps at 256 and differs from the 0xEE filling of abIn, so the comparison passes
    // only if the data really came back.
    for (size_t i = 0; i < abOut.size(); i++) abOut[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(d.xChannelIOWrite(hChannel, 0, 0, 1596, abOut.data(), 100), kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d.xChannelIORead(hChannel, 0, 0, 1596, abIn.data(), 10), kOk);
    EXPECT_EQ(abIn, abOut);

    uint8_t ab[8];
    std::memset(ab, 0xEE, sizeof(ab));
    // 5756 + 4 = 5760, the last four bytes of the image, must still be accepted.
    EXPECT_EQ(d.xChannelIORead(hChannel, 0, 5756, 4, ab, 10), kOk);
    EXPECT_EQ(d.xChannelIOWrite(hChannel, 0, 5756, 4, ab, 10), kOk);
    struct Case {
        uint32_t ulArea, ulOffset, ulLength, ulStatus;
    };
    // 5757 + 4 ends one byte too far. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a range check on
    // the plain sum would let it through; the huge length probes the same check from the other
    // side.
    for (const Case& c : {Case{0, 5757, 4, kErrIoRange}, Case{0, 0xFFFFFFFF, 2, kErrIoRange},
                          Case{0, 0, 0xFFFFFFFF, kErrIoRange}, Case{1, 0, 4, kErrIoArea}}) {
        std::memset(ab, 0xEE, sizeof(ab));
        EXPECT_EQ(d.xChannelIORead(hChannel, c.ulArea, c.ulOffset, c.ulLength, ab, 10), c.ulStatus);
        EXPECT_EQ(ab[0], 0xEE);
        EXPECT_EQ(d.xChannelIOWrite(hChannel, c.ulArea, c.ulOffset, c.ulLength, ab, 10), c.ulStatus);
    }
}

TEST_F(SimChannelTest, ControlBlockIsTheHostsStatusBlocksAreReadOnly) {
    uint8_t ab[4] = {0x00, 0x00, 0x12, 0x34};
    // Command 2 writes and command 1 reads back.
    EXPECT_EQ(d.xChannelControlBlock(hChannel, 2, 4, 4, ab), kOk);
    uint8_t abBack[4] = {};
    EXPECT_EQ(d.xChannelControlBlock(hChannel, 1, 4, 4, abBack), kOk);
    EXPECT_EQ(std::memcmp(ab, abBack, 4), 0);
    // Bytes 4 to 7 were accepted above; 6 + 4 = 10 runs past the end of the block.
    EXPECT_EQ(d.xChannelControlBlock(hChannel, 1, 6, 4, abBack), kErrBlockRange);
    EXPECT_EQ(d.xChannelControlBlock(hChannel, 3, 0, 4, abBack), kErrCommand);

    // Both status blocks share one signature, so one loop holds them to the same rules.
    for (auto pfn : {d.xChannelCommonStatusBlock, d.xChannelExtendedStatusBlock}) {
        EXPECT_EQ(pfn(hChannel, 1, 0, 4, abBack), kOk);
        EXPECT_EQ(pfn(hChannel, 2, 0, 4, abBack), kErrAccessDenied);
        // 0xFFFFFFFC + 8 wraps to 4 in 32 bits, which must not pass as a valid range.
        EXPECT_EQ(pfn(hChannel, 1, 0xFFFFFFFC, 8, abBack), kErrBlockRange);
    }
    EXPECT_EQ(Describe(kErrAccessDenied).rfind("Unknown error", 0), std::string::npos);
}

// Host state and bus state: the bus runs from power-on, the host may stop
// it at any time but start it only while it is ready; bus on with a
// timeout returns once the communication runs again.
TEST_F(SimChannelTest, HostAndBusStateMachine) {
    // 99 is no state that the test expects, so it shows whether a call wrote the variable.
    uint32_t ulState = 99;
    EXPECT_EQ(d.xChannelHostState(hChannel, 2, &ulState, 0), kOk);
    EXPECT_EQ(ulState, 0u);
    // Command 0 stops the bus although the host is not ready, and the I/O calls below are refused
    // from then on.
    EXPECT_EQ(d.xChannelBusState(hChannel, 0, &ulState, 1000), kOk);
    EXPECT_EQ(ulState, 0u);
    uint8_t ab[4];
    EXPECT_EQ(d.xChannelIORead(hChannel, 0, 0, 4, ab, 10), kErrNoCommunication);
    EXPECT_EQ(d.xChannelIOWrite(hChannel, 0, 0, 4, ab, 10), kErrNoCommunication);

    ulState = 99;
    EXPECT_EQ(d.xChannelBusState(hChannel, 1, &ulState, 0), kErrHostNotReady);
    EXPECT_EQ(ulState, 99u) << "a refused command writes no state";

    // Command 1 makes the host ready; a null state pointer is accepted here.
    EXPECT_EQ(d.xChannelHostState(hChannel, 1, nullptr, 2000), kOk);
    EXPECT_EQ(d.xChannelHostState(hChannel, 2, &ulState, 0), kOk);
    EXPECT_EQ(ulState, 1u);
    // The timeout makes this call wait for communication, which is why the read below can follow
    // without a sleep.
    EXPECT_EQ(d.xChannelBusState(hChannel, 1, &ulState, 1000), kOk);
    EXPECT_EQ(ulState, 1u);
    EXPECT_EQ(d.xChannelIORead(hChannel, 0, 0, 4, ab, 10), kOk);

    EXPECT_EQ(d.xChannelHostState(hChannel, 7, &ulState, 0), kErrCommand);
    EXPECT_EQ(d.xChannelBusState(hChannel, 7, &ulState, 0), kErrCommand);
    EXPECT_EQ(Describe(kErrHostNotReady).rfind("Unknown error", 0), std::string::npos);
}

}  // namespace
