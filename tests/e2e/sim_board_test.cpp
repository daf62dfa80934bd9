// The simulated driver library called directly: the board's records, the
// system device and the behaviour of its mailbox that the program's normal
// road does not reach (a full or empty mailbox, a short buffer).
#include "../../sim/sim_status.h"
#include "process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

using Handle = void*;

// Entry points of the loaded library, null until SetUp fills them in. The signatures are written
// out by hand and Bind copies bare addresses, so nothing checks them against the library: a
// changed parameter there must be changed here too. TearDown relies on the null defaults to tell
// how far SetUp came.
struct Sim {
    void* pvLib = nullptr;
    uint32_t (*morZInitDriver)(void*) = nullptr;
    uint32_t (*morZDeinitDriver)() = nullptr;
    uint32_t (*xDriverOpen)(Handle*) = nullptr;
    uint32_t (*xDriverClose)(Handle) = nullptr;
    uint32_t (*xDriverGetErrorDescription)(uint32_t, char*, uint32_t) = nullptr;
    uint32_t (*xDriverEnumBoards)(Handle, uint32_t, uint32_t, void*) = nullptr;
    uint32_t (*xDriverEnumChannels)(Handle, uint32_t, uint32_t, uint32_t, void*) = nullptr;
    uint32_t (*xSysdeviceOpen)(Handle, const char*, Handle*) = nullptr;
    uint32_t (*xSysdeviceClose)(Handle) = nullptr;
    uint32_t (*xSysdeviceInfo)(Handle, uint32_t, uint32_t, void*) = nullptr;
    uint32_t (*xSysdeviceGetMBXState)(Handle, uint32_t*, uint32_t*) = nullptr;
    uint32_t (*xSysdevicePutPacket)(Handle, void*, uint32_t) = nullptr;
    uint32_t (*xSysdeviceGetPacket)(Handle, uint32_t, void*, uint32_t) = nullptr;
};

// Looks up one entry by name and stores its address through ppfn. The assertion returns from Bind
// alone, so a missing entry is recorded as a fatal failure and its pointer stays null.
template <typename TFn>
void Bind(void* pvLib, const char* szName, TFn* ppfn) {
    void* pv = e2e::LibraryEntry(pvLib, szName);
    ASSERT_NE(pv, nullptr) << szName;
    // Copies the bits of the address, because C++ does not guarantee a cast from an object pointer
    // to a function pointer.
    std::memcpy(ppfn, &pv, sizeof(pv));
}

// Header words of a mailbox packet, in their order; the data area follows.
enum { kDest, kSrc, kDestId, kSrcId, kLen, kId, kSta, kCmd, kExt, kRout };
// The ten header words take 40 of these bytes, which leaves 1556 for data.
constexpr size_t kPacketSize = 1596;

// Takes a word index: kCmd is 7, so it reads bytes 28 to 31. The caller keeps the index inside the
// vector, as nothing here checks it.
uint32_t Word(const std::vector<uint8_t>& ab, size_t iWord) {
    uint32_t ul = 0;
    std::memcpy(&ul, ab.data() + 4 * iWord, 4);
    return ul;
}

// Takes a byte offset, unlike Word. The records are packed, with fields at odd offsets such as 53,
// so the value is copied out and not read through a uint32_t pointer.
uint32_t ReadU32(const std::vector<uint8_t>& ab, size_t iOffset) {
    uint32_t ul = 0;
    std::memcpy(&ul, ab.data() + iOffset, 4);
    return ul;
}

// Gives each test a driver freshly initialised and opened, with the system device of board "morZ0"
// open on it. A test that unloads the library itself must set s.pvLib to null, or TearDown would
// use it again.
class SimBoardTest : public ::testing::Test {
protected:
    Sim s;
    Handle hDriver = nullptr;
    Handle hSys = nullptr;

    void SetUp() override {
        s.pvLib = e2e::OpenLibrary(e2e::SimPath());
        ASSERT_NE(s.pvLib, nullptr) << e2e::SimPath();
#define SIM_BIND(name) Bind(s.pvLib, #name, &s.name)
        SIM_BIND(morZInitDriver);
        SIM_BIND(morZDeinitDriver);
        SIM_BIND(xDriverOpen);
        SIM_BIND(xDriverClose);
        SIM_BIND(xDriverGetErrorDescription);
        SIM_BIND(xDriverEnumBoards);
        SIM_BIND(xDriverEnumChannels);
        SIM_BIND(xSysdeviceOpen);
        SIM_BIND(xSysdeviceClose);
        SIM_BIND(xSysdeviceInfo);
        SIM_BIND(xSysdeviceGetMBXState);
        SIM_BIND(xSysdevicePutPacket);
        SIM_BIND(xSysdeviceGetPacket);
#undef SIM_BIND
        // Static, so the buffer is zero-filled and its address stays valid after SetUp returns.
        static uint8_t abInit[40];
        ASSERT_EQ(s.morZInitDriver(abInit), sim::kOk);
        ASSERT_EQ(s.xDriverOpen(&hDriver), sim::kOk);
        ASSERT_EQ(s.xSysdeviceOpen(hDriver, "morZ0", &hSys), sim::kOk);
    }

    // Runs after a SetUp that stopped halfway as well, hence the null checks. The handles are not
    // closed one by one: de-initialisation comes with both still open, and before the unload,
    // since its code lives in the library.
    void TearDown() override {
        if (s.pvLib == nullptr) return;
        if (s.morZDeinitDriver != nullptr) s.morZDeinitDriver();
        e2e::CloseLibrary(s.pvLib);
    }

    // {receive count, send count}
    std::pair<uint32_t, uint32_t> MailboxState() {
        // No test expects 99, so a call that reports success without writing its counts shows up.
        uint32_t ulRecv = 99, ulSend = 99;
        EXPECT_EQ(s.xSysdeviceGetMBXState(hSys, &ulRecv, &ulSend), sim::kOk);
        return {ulRecv, ulSend};
    }

    // The driver's description of a status; fails the test for one that
    // the driver does not know.
    std::string Describe(uint32_t ulStatus) {
        char sz[256] = {};
        EXPECT_EQ(s.xDriverGetErrorDescription(ulStatus, sz, sizeof(sz)), sim::kOk);
        EXPECT_EQ(std::string(sz).find("Unknown error code"), std::string::npos) << std::hex << ulStatus;
        return sz;
    }
};

TEST_F(SimBoardTest, RecordsDescribeOneConsistentBoard) {
    // The 8 bytes past the 109-byte record are a guard: they must still hold 0xCC after the call,
    // or the driver wrote beyond the size it was given.
    std::vector<uint8_t> abBoard(109 + 8, 0xCC);
    ASSERT_EQ(s.xDriverEnumBoards(hDriver, 0, 109, abBoard.data()), sim::kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(&abBoard[4]), "morZ0");
    EXPECT_EQ(std::vector<uint8_t>(abBoard.begin() + 109, abBoard.end()), std::vector<uint8_t>(8, 0xCC));
    uint32_t ulChannels = ReadU32(abBoard, 53);
    uint32_t ulDpm = ReadU32(abBoard, 57);
    EXPECT_GE(ulChannels, 1u);

    std::vector<uint8_t> abInfo(48, 0);
    ASSERT_EQ(s.xSysdeviceInfo(hSys, 2, 48, abInfo.data()), sim::kOk);
    EXPECT_EQ(ReadU32(abInfo, 4), ulDpm);
    EXPECT_EQ(ReadU32(abInfo, 8), ReadU32(abBoard, 69));   // device number
    EXPECT_EQ(ReadU32(abInfo, 12), ReadU32(abBoard, 73));  // serial number

    // Every channel that the board counts is listed, then the list ends.
    for (uint32_t ulChannel = 0; ulChannel <= ulChannels; ulChannel++) {
        std::vector<uint8_t> abChannel(164 + 8, 0xCC);
        uint32_t ulStatus = s.xDriverEnumChannels(hDriver, 0, ulChannel, 164, abChannel.data());
        if (ulChannel == ulChannels) {
            EXPECT_NE(ulStatus, sim::kOk);
            Describe(ulStatus);
            break;
        }
        ASSERT_EQ(ulStatus, sim::kOk);
        EXPECT_GT(std::strlen(reinterpret_cast<const char*>(&abChannel[49])), 0u);
        EXPECT_EQ(std::vector<uint8_t>(abChannel.begin() + 164, abChannel.end()), std::vector<uint8_t>(8, 0xCC));
    }
    uint32_t ulEnd = s.xDriverEnumBoards(hDriver, 1, 109, abBoard.data());
    EXPECT_NE(ulEnd, sim::kOk);
    Describe(ulEnd);
}

TEST_F(SimBoardTest, RefusalsWriteNothingAndAreDescribed) {
    std::vector<uint8_t> ab(200, 0xCC);
    const std::vector<uint8_t> abUntouched = ab;
    Handle hOther = nullptr;
    // The first three sizes are each one byte short of what is accepted (109, 164 and 48). A
    // braced list is evaluated from left to right and the calls with a buffer share ab, so one
    // comparison at the end covers them all.
    const uint32_t aulStatus[] = {
        s.xDriverEnumBoards(hDriver, 0, 108, ab.data()),
        s.xDriverEnumChannels(hDriver, 0, 0, 163, ab.data()),
        s.xSysdeviceInfo(hSys, 2, 47, ab.data()),
        s.xSysdeviceInfo(hSys, 1, 48, ab.data()),
        s.xSysdeviceOpen(hDriver, "morZ9", &hOther),
        s.xSysdeviceGetMBXState(reinterpret_cast<Handle>(0x1234), nullptr, nullptr),
    };
    // Matched to aulStatus by position; a new case needs an entry in both lists.
    const uint32_t aulExpected[] = {sim::kErrBufferTooSmall, sim::kErrBufferTooSmall, sim::kErrBufferTooSmall,
                                    sim::kErrUnknownInfoCommand, sim::kErrUnknownBoard, sim::kErrInvalidHandle};
    for (size_t i = 0; i < sizeof(aulStatus) / sizeof(aulStatus[0]); i++) {
        EXPECT_EQ(aulStatus[i], aulExpected[i]) << "case " << i;
        Describe(aulStatus[i]);
    }
    EXPECT_EQ(ab, abUntouched);
    EXPECT_EQ(hOther, nullptr);
}

TEST_F(SimBoardTest, ConfirmationsWaitInTheReceiveMailboxAndNameTheirRequest) {
    std::vector<uint8_t> abRequest(kPacketSize, 0);
    // The two addresses differ, as do the two ids, so that a swap in the confirmation can be seen.
    // The command word stays 0.
    const uint32_t aulHeader[10] = {0x20, 0x10, 3, 4, 0, 99, 0, 0, 5, 6};
    std::memcpy(abRequest.data(), aulHeader, sizeof(aulHeader));
    std::vector<uint8_t> abConf(kPacketSize, 0xCC);

    // An idle mailbox: no confirmation to fetch, and room for one request.
    EXPECT_EQ(MailboxState(), std::make_pair(0u, 1u));
    EXPECT_EQ(s.xSysdeviceGetPacket(hSys, kPacketSize, abConf.data(), 0), sim::kErrReceiveTimeout);
    Describe(sim::kErrReceiveTimeout);

    // Send three: the first is answered, the second waits for the receive
    // mailbox in the send mailbox, the third finds the send mailbox full.
    ASSERT_EQ(s.xSysdevicePutPacket(hSys, abRequest.data(), 10), sim::kOk);
    EXPECT_EQ(MailboxState(), std::make_pair(1u, 1u));
    ASSERT_EQ(s.xSysdevicePutPacket(hSys, abRequest.data(), 10), sim::kOk);
    EXPECT_EQ(MailboxState(), std::make_pair(1u, 0u));
    EXPECT_EQ(s.xSysdevicePutPacket(hSys, abRequest.data(), 5), sim::kErrSendTimeout);
    Describe(sim::kErrSendTimeout);

    // A buffer too small for the confirmation gets nothing; it stays queued.
    EXPECT_EQ(s.xSysdeviceGetPacket(hSys, 39, abConf.data(), 10), sim::kErrBufferTooSmall);
    EXPECT_EQ(abConf, std::vector<uint8_t>(kPacketSize, 0xCC));
    EXPECT_EQ(MailboxState(), std::make_pair(1u, 0u));

    // An all-zero command is refused in the confirmation, which writes its
    // header only (len 0), swaps the addresses and names the request.
    ASSERT_EQ(s.xSysdeviceGetPacket(hSys, 40, abConf.data(), 10), sim::kOk);
    EXPECT_EQ(Word(abConf, kDest), 0x10u);
    EXPECT_EQ(Word(abConf, kSrc), 0x20u);
    EXPECT_EQ(Word(abConf, kDestId), 4u);
    EXPECT_EQ(Word(abConf, kSrcId), 3u);
    EXPECT_EQ(Word(abConf, kLen), 0u);
    EXPECT_EQ(Word(abConf, kId), 99u);
    // The confirmation carries the request's command plus one: 0 gives 1 here, as 0x1E gives 0x1F
    // in the next test.
    EXPECT_EQ(Word(abConf, kCmd), 1u);
    EXPECT_EQ(Word(abConf, kExt), 5u);
    EXPECT_EQ(Word(abConf, kRout), 6u);
    EXPECT_NE(Word(abConf, kSta), 0u);
    Describe(Word(abConf, kSta));
    EXPECT_EQ(abConf[40], 0xCC);

    // Fetching it let the firmware answer the waiting request.
    EXPECT_EQ(MailboxState(), std::make_pair(1u, 1u));
    ASSERT_EQ(s.xSysdeviceGetPacket(hSys, kPacketSize, abConf.data(), 10), sim::kOk);
    EXPECT_EQ(MailboxState(), std::make_pair(0u, 1u));
}

TEST_F(SimBoardTest, AKnownCommandIsConfirmedWithItsData) {
    std::vector<uint8_t> abRequest(kPacketSize, 0);
    const uint32_t ulReadSystemBlock = 0x1E;
    std::memcpy(&abRequest[4 * kCmd], &ulReadSystemBlock, 4);
    std::vector<uint8_t> abConf(kPacketSize, 0);
    ASSERT_EQ(s.xSysdevicePutPacket(hSys, abRequest.data(), 10), sim::kOk);
    ASSERT_EQ(s.xSysdeviceGetPacket(hSys, kPacketSize, abConf.data(), 10), sim::kOk);
    EXPECT_EQ(Word(abConf, kSta), sim::kOk);
    EXPECT_EQ(Word(abConf, kCmd), 0x1Fu);
    // Must hold before the data is compared: 48 bytes after the 40-byte header are bytes 40 to 87,
    // the same block that xSysdeviceInfo returns for command 2.
    ASSERT_EQ(Word(abConf, kLen), 48u);
    std::vector<uint8_t> abInfo(48, 0);
    ASSERT_EQ(s.xSysdeviceInfo(hSys, 2, 48, abInfo.data()), sim::kOk);
    EXPECT_EQ(std::vector<uint8_t>(abConf.begin() + 40, abConf.begin() + 88), abInfo);
}

// A call waiting on the mailbox ends at once with an error when the driver
// is de-initialised, which returns only once the call has left the library:
// the library can then be unloaded.
TEST_F(SimBoardTest, DeinitialisationEndsAWaitingCallBeforeTheLibraryIsUnloaded) {
    std::vector<uint8_t> abPacket(kPacketSize, 0);
    // The lambda uses abPacket by reference. That is sound because abPacket is declared before
    // fWait, and the future's destructor waits for the call to end before the buffer goes.
    auto fWait = std::async(std::launch::async, [&] {
        return s.xSysdeviceGetPacket(hSys, kPacketSize, abPacket.data(), 600000);
    });
    // A timeout is the wanted result: the call is still waiting after 50 ms and has not returned
    // early.
    ASSERT_EQ(fWait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(s.morZDeinitDriver(), sim::kOk);
    // Far shorter than the call's own limit of 600000, so a call that merely ran out of time
    // cannot pass for one that was woken.
    ASSERT_EQ(fWait.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait was not woken";
    EXPECT_EQ(fWait.get(), sim::kErrAborted);
    Describe(sim::kErrAborted);
    e2e::CloseLibrary(s.pvLib);
    // Makes TearDown return at once, which avoids a second unload and a call into code that is
    // gone.
    s.pvLib = nullptr;
}

}  // namespace
