// The channel's and the driver's other services of the simulated board,
// tested in-process through the model's functions: mailbox state and the
// packet still in the send mailbox, the configuration lock, DMA, I/O area
// information, the output read-back, the user block, the windows on the
// dual-port memory, the direct image access with its handshake, finding a
// board by its numbers, and extended memory.
#include "sim_model.h"
#include "sim_services.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::Handle;
using simtest::SetEnv;
using simtest::WaitUntil;

#pragma pack(push, 1)
// Ten 32-bit words make a header of 40 bytes ahead of the data, 1596 bytes in all. The mailbox
// test counts its buffer sizes from that 40, so a field added to the header changes those sums
// too.
struct Packet {
    uint32_t dest, src, destId, srcId, len, id, sta, cmd, ext, rout;
    uint8_t data[1556];
};
// Filled by the area query, 16 bytes long; the refusal table offers 15 to be one byte short.
struct IoAreaInfo {
    uint32_t ulSize, ulAreaCount, ulIoMode, ulDpmOffset;
};
// For a map the caller sets offset and length and gets back the pointer and the size of the whole
// memory. For an unmap pvWindow goes in, naming the window to end.
struct DpmWindow {
    uint32_t ulOffset, ulLength;
    void* pvWindow;
    uint32_t ulDpmSize, ulReserved;
};
// Area and direction select an image. A map returns its address and size; an unmap needs the same
// address passed in again.
struct PlcImage {
    uint32_t ulArea, ulDirection;
    void* pvImage;
    uint32_t ulDpmOffset, ulSize;
};
// The first two words are the search keys, the rest is the answer. Packed, this is 12 + 16 + 16 =
// 44 bytes, which is why 43 is the size that gets refused.
struct FindDevice {
    uint32_t ulDeviceNumber, ulSerialNumber, ulBoardIndex;
    char szBoardName[16];
    char szBoardAlias[16];
};
#pragma pack(pop)

constexpr uint32_t kRead = 1, kWrite = 2;
constexpr uint32_t kMap = 1, kUnmap = 2;
constexpr uint32_t kInput = 1, kOutput = 2;
constexpr uint32_t kImageSize = 5760;
// Comparisons of echoed data stop here: 5760 - 16 = 5744, so bytes 0 to 5743 must match the
// outputs and the last 16 are left out.
constexpr uint32_t kPeerData = kImageSize - 16;   // the peer's own bytes at the end of the inputs
// A mask for the word at offset 0 of the common status block, not a value to compare the whole
// word with.
constexpr uint32_t kCosConfigLocked = 0x00000008;

// The board with a fast bus that runs at once unless the settings say
// otherwise.
class SimServicesTest : public simtest::PoweredBoard {
protected:
    // The caller's settings are laid over the defaults key by key, so naming one of them replaces
    // only that one. With none given, start-up takes no time and a bus cycle lasts 1000
    // microseconds. To start a second time in one test, the tests first call morZDeinitDriver.
    void Start(const std::map<std::string, std::string>& mSettings = {}) {
        std::map<std::string, std::string> m = {{"MORZ_SIM_STARTUP_US", "0"}, {"MORZ_SIM_CYCLE_US", "1000"}};
        for (const auto& t : mSettings) m[t.first] = t.second;
        PoweredBoard::Start(m);
    }

    // Reads four bytes at a byte offset, not a word index. The all-ones start value keeps a call
    // that writes nothing from passing as a zero counter. The check has to be EXPECT, since a
    // gtest ASSERT cannot be used in a function that returns a value.
    uint32_t ExtendedWord(uint32_t ulOffset) {
        uint32_t ul = 0xFFFFFFFF;
        EXPECT_EQ(sim::xChannelExtendedStatusBlock(hChannel, kRead, ulOffset, 4, &ul), sim::kOk);
        return ul;
    }
    // 1 means the host may read the input image, 0 that the firmware has it. The start value 99 is
    // neither, so an answer that was never written cannot pass for one.
    uint32_t ReadReady() {
        uint32_t ul = 99;
        EXPECT_EQ(sim::xChannelPLCIsReadReady(hChannel, 0, &ul), sim::kOk);
        return ul;
    }
    // The same for the outputs: 1 while the host may fill the image, 0 from its hand-over until a
    // bus cycle has taken it.
    uint32_t WriteReady() {
        uint32_t ul = 99;
        EXPECT_EQ(sim::xChannelPLCIsWriteReady(hChannel, 0, &ul), sim::kOk);
        return ul;
    }
    // Maps the image of area 0 for one direction. A failed map is reported here but does not stop
    // the test, so callers check the pointer for null before they use it.
    uint8_t* MapImage(uint32_t ulDirection) {
        PlcImage t{0, ulDirection, nullptr, 0, 0};
        EXPECT_EQ(sim::xChannelPLCMemoryPtr(hChannel, kMap, &t), sim::kOk);
        EXPECT_EQ(t.ulSize, kImageSize);
        return static_cast<uint8_t*>(t.pvImage);
    }
};

// ---- refusals ---------------------------------------------------------------------

TEST_F(SimServicesTest, EveryEntryRefusesWhatItsContractRules) {
    Start();
    Handle hSysdevice = nullptr;
    ASSERT_EQ(sim::xSysdeviceOpen(hDriver, "morZ0", &hSysdevice), sim::kOk);
    // This handle was valid once and is closed again, so the cases with it show that a stale token
    // is refused just like a null one.
    Handle hClosed = nullptr;
    ASSERT_EQ(sim::xChannelOpen(hDriver, "morZ0", 0, &hClosed), sim::kOk);
    ASSERT_EQ(sim::xChannelClose(hClosed), sim::kOk);

    // The buffers start out as zeros because they are looked at again after the table: a refused
    // call that wrote into one of them would show there.
    uint32_t aul[2] = {0, 0};
    uint8_t ab[64] = {};
    Packet tPacket{};
    IoAreaInfo tInfo{};
    // A window that is valid in itself, so that in the cases using it only the handle, the command
    // or the board number is wrong.
    DpmWindow tWindow{0, 16, nullptr, 0, 0};
    // One byte too many: 65535 + 2 = 65537, while the memory ends at 65536.
    DpmWindow tBeyond{65535, 2, nullptr, 0, 0};
    DpmWindow tEmpty{0, 0, nullptr, 0, 0};
    DpmWindow tUnknown{0, 16, ab, 0, 0};
    // Also passed along with a closed handle and with command 3. Those cases expect the handle or
    // command error, which fixes the order of the checks: both come before the area.
    PlcImage tArea1{1, kInput, nullptr, 0, 0};
    PlcImage tDirection3{0, 3, nullptr, 0, 0};
    PlcImage tNotMapped{0, kOutput, ab, 0, 0};
    // The device number is the board's own and the serial number is not (21774 is), so one
    // matching key must not be enough.
    FindDevice tFind{1251100, 1, 0, {}, {}};

    // ulStatus holds the result of a call already made; the label is what identifies a failing
    // case in the output.
    struct Case {
        const char* szWhat;
        uint32_t ulStatus;
        uint32_t ulExpected;
    };
    // The calls run while this array is being initialised, in the order written, so all of them
    // are over before the loop compares the first one. The range cases sit right at the limits:
    // 5757 + 4 = 5761 is one past the image and 250 + 7 = 257 one past the user block. Offset
    // 0xFFFFFFFF with length 2 adds up to 1 in 32 bits, so a check on the plain sum would let it
    // through.
    const Case aCases[] = {
        // handles
        {"mailbox state, null handle", sim::xChannelGetMBXState(nullptr, &aul[0], &aul[1]), sim::kErrInvalidHandle},
        {"send packet, closed handle", sim::xChannelGetSendPacket(hClosed, sizeof(tPacket), &tPacket), sim::kErrInvalidHandle},
        {"config lock, driver handle", sim::xChannelConfigLock(hDriver, 2, &aul[0], 0), sim::kErrInvalidHandle},
        {"user block, system device handle", sim::xChannelUserBlock(hSysdevice, 0, kRead, 0, 4, ab), sim::kErrInvalidHandle},
        {"image pointer, closed handle", sim::xChannelPLCMemoryPtr(hClosed, kMap, &tArea1), sim::kErrInvalidHandle},
        {"activate write, closed handle", sim::xChannelPLCActivateWrite(hClosed, 0), sim::kErrInvalidHandle},
        {"memory pointer, channel handle", sim::xDriverMemoryPointer(hChannel, 0, kMap, &tWindow), sim::kErrInvalidHandle},
        {"extended memory, channel handle", sim::xSysdeviceExtendedMemory(hChannel, 1, ab), sim::kErrInvalidHandle},
        // null pointers
        {"mailbox state, no send count", sim::xChannelGetMBXState(hChannel, &aul[0], nullptr), sim::kErrInvalidParameter},
        {"send packet, no buffer", sim::xChannelGetSendPacket(hChannel, sizeof(tPacket), nullptr), sim::kErrInvalidParameter},
        {"config lock read, no state", sim::xChannelConfigLock(hChannel, 2, nullptr, 0), sim::kErrInvalidParameter},
        {"DMA read, no state", sim::xChannelDMAState(hChannel, 2, nullptr), sim::kErrInvalidParameter},
        {"I/O info, no record", sim::xChannelIOInfo(hChannel, kInput, 0, sizeof(tInfo), nullptr), sim::kErrInvalidParameter},
        {"read back, no buffer", sim::xChannelIOReadSendData(hChannel, 0, 0, 4, nullptr), sim::kErrInvalidParameter},
        {"user block, no buffer", sim::xChannelUserBlock(hChannel, 0, kWrite, 0, 4, nullptr), sim::kErrInvalidParameter},
        {"image pointer, no record", sim::xChannelPLCMemoryPtr(hChannel, kMap, nullptr), sim::kErrInvalidParameter},
        {"read ready, no state", sim::xChannelPLCIsReadReady(hChannel, 0, nullptr), sim::kErrInvalidParameter},
        {"write ready, no state", sim::xChannelPLCIsWriteReady(hChannel, 0, nullptr), sim::kErrInvalidParameter},
        {"memory pointer, no record", sim::xDriverMemoryPointer(hDriver, 0, kMap, nullptr), sim::kErrInvalidParameter},
        {"find device, no record", sim::morZFindDevice(nullptr, sizeof(tFind)), sim::kErrInvalidParameter},
        {"extended memory, no record", sim::xSysdeviceExtendedMemory(hSysdevice, 1, nullptr), sim::kErrInvalidParameter},
        // commands
        {"config lock, command 3", sim::xChannelConfigLock(hChannel, 3, &aul[0], 0), sim::kErrChannelCommand},
        {"DMA, command 3", sim::xChannelDMAState(hChannel, 3, &aul[0]), sim::kErrChannelCommand},
        {"I/O info, command 0", sim::xChannelIOInfo(hChannel, 0, 0, sizeof(tInfo), &tInfo), sim::kErrChannelCommand},
        {"user block, command 3", sim::xChannelUserBlock(hChannel, 0, 3, 0, 4, ab), sim::kErrChannelCommand},
        {"image pointer, command 3", sim::xChannelPLCMemoryPtr(hChannel, 3, &tArea1), sim::kErrChannelCommand},
        {"memory pointer, command 0", sim::xDriverMemoryPointer(hDriver, 0, 0, &tWindow), sim::kErrUnknownCommand},
        {"extended memory, command 4", sim::xSysdeviceExtendedMemory(hSysdevice, 4, ab), sim::kErrUnknownCommand},
        // areas, sizes, offsets and lengths
        {"I/O info, area 1", sim::xChannelIOInfo(hChannel, kOutput, 1, sizeof(tInfo), &tInfo), sim::kErrChannelIoArea},
        {"I/O info, 15 bytes", sim::xChannelIOInfo(hChannel, kInput, 0, 15, &tInfo), sim::kErrBufferTooSmall},
        {"read back, area 1", sim::xChannelIOReadSendData(hChannel, 1, 0, 4, ab), sim::kErrChannelIoArea},
        {"read back, past the image", sim::xChannelIOReadSendData(hChannel, 0, kImageSize - 3, 4, ab), sim::kErrChannelIoRange},
        {"read back, offset wraps", sim::xChannelIOReadSendData(hChannel, 0, 0xFFFFFFFF, 2, ab), sim::kErrChannelIoRange},
        {"user block 1", sim::xChannelUserBlock(hChannel, 1, kRead, 0, 4, ab), sim::kErrUserBlockArea},
        {"user block, past its end", sim::xChannelUserBlock(hChannel, 0, kRead, 250, 7, ab), sim::kErrChannelBlockRange},
        {"image pointer, area 1", sim::xChannelPLCMemoryPtr(hChannel, kMap, &tArea1), sim::kErrChannelIoArea},
        {"image pointer, direction 3", sim::xChannelPLCMemoryPtr(hChannel, kMap, &tDirection3), sim::kErrInvalidParameter},
        {"image unmap, never mapped", sim::xChannelPLCMemoryPtr(hChannel, kUnmap, &tNotMapped), sim::kErrNotMapped},
        {"read ready, area 1", sim::xChannelPLCIsReadReady(hChannel, 1, &aul[0]), sim::kErrChannelIoArea},
        {"activate read, area 1", sim::xChannelPLCActivateRead(hChannel, 1), sim::kErrChannelIoArea},
        {"memory pointer, board 1", sim::xDriverMemoryPointer(hDriver, 1, kMap, &tWindow), sim::kErrInvalidBoard},
        {"window past the memory", sim::xDriverMemoryPointer(hDriver, 0, kMap, &tBeyond), sim::kErrDpmRange},
        {"window of 0 bytes", sim::xDriverMemoryPointer(hDriver, 0, kMap, &tEmpty), sim::kErrInvalidParameter},
        {"window unmap, never mapped", sim::xDriverMemoryPointer(hDriver, 0, kUnmap, &tUnknown), sim::kErrNotMapped},
        {"find device, 43 bytes", sim::morZFindDevice(&tFind, sizeof(tFind) - 1), sim::kErrBufferTooSmall},
        {"find device, wrong serial", sim::morZFindDevice(&tFind, sizeof(tFind)), sim::kErrDeviceNotFound},
        // what the board does not have, or not now
        {"send packet, mailbox empty", sim::xChannelGetSendPacket(hChannel, sizeof(tPacket), &tPacket), sim::kErrNoSendPacket},
        {"DMA off", sim::xChannelDMAState(hChannel, 0, &aul[0]), sim::kErrNoDma},
        {"DMA on", sim::xChannelDMAState(hChannel, 1, &aul[0]), sim::kErrNoDma},
        {"DMA read", sim::xChannelDMAState(hChannel, 2, &aul[0]), sim::kErrNoDma},
        {"extended memory info", sim::xSysdeviceExtendedMemory(hSysdevice, 1, ab), sim::kErrNoExtendedMemory},
        {"extended memory map", sim::xSysdeviceExtendedMemory(hSysdevice, 2, ab), sim::kErrNoExtendedMemory},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(c.ulStatus, c.ulExpected) << c.szWhat;
        // Each status used here must also have a text, so a new error code needs an entry in
        // DescribeStatus as well.
        EXPECT_NE(sim::DescribeStatus(c.ulStatus), nullptr) << c.szWhat;
    }
    // A refused call wrote nothing.
    EXPECT_EQ(aul[0], 0u);
    EXPECT_EQ(tInfo.ulSize, 0u);
    EXPECT_EQ(tPacket.cmd, 0u);
    EXPECT_EQ(tBeyond.pvWindow, nullptr);
    EXPECT_EQ(tFind.ulBoardIndex, 0u);
    EXPECT_EQ(tFind.szBoardName[0], '\0');
    for (uint8_t b : ab) ASSERT_EQ(b, 0);

    // Before initialisation (and after de-initialisation) every one says so.
    sim::morZDeinitDriver();
    // The handles still carry their values from before the shutdown, yet the expected answer is
    // "not initialised" and not "invalid handle": that state is checked ahead of the handle.
    EXPECT_EQ(sim::xChannelGetMBXState(hChannel, &aul[0], &aul[1]), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xChannelConfigLock(hChannel, 1, nullptr, 0), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xChannelUserBlock(hChannel, 0, kRead, 0, 4, ab), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xChannelPLCActivateWrite(hChannel, 0), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kMap, &tWindow), sim::kErrNotInitialized);
    EXPECT_EQ(sim::morZFindDevice(&tFind, sizeof(tFind)), sim::kErrNotInitialized);
    EXPECT_EQ(sim::xSysdeviceExtendedMemory(hSysdevice, 1, ab), sim::kErrNotInitialized);
}

// ---- mailbox ------------------------------------------------------------------------

TEST_F(SimServicesTest, MailboxStateAndTheRequestStillInTheSendMailbox) {
    // No queue beyond the receive mailbox: while the first confirmation
    // waits there, the second request stays in the send mailbox.
    Start({{"MORZ_SIM_MBX_DEPTH", "0"}, {"MORZ_SIM_MBX_LATENCY_US", "1000"}});
    // ulRecv counts packets waiting for the host. ulSend is 1 while the send mailbox can take a
    // packet and 0 while one is still in it.
    uint32_t ulRecv = 99, ulSend = 99;
    // Refreshes both counts with one call, so a pair compared afterwards belongs to the same
    // moment.
    auto State = [&] { EXPECT_EQ(sim::xChannelGetMBXState(hChannel, &ulRecv, &ulSend), sim::kOk); };
    State();
    EXPECT_EQ(ulRecv, 0u);
    EXPECT_EQ(ulSend, 1u);

    Packet tFirst{};
    tFirst.id = 1;
    tFirst.cmd = 0x10;
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tFirst, 100), sim::kOk);
    Packet tSecond{};
    tSecond.id = 2;
    tSecond.cmd = 0x20;
    tSecond.len = 3;
    tSecond.data[0] = 0xA1;
    tSecond.data[2] = 0xA3;
    ASSERT_EQ(sim::xChannelPutPacket(hChannel, &tSecond, 100), sim::kOk);
    // Confirmations take 1000 microseconds, so their arrival has to be polled. Once the first one
    // is waiting, the firmware has nowhere to put another and leaves the second request where it
    // is.
    ASSERT_TRUE(WaitUntil([&] {
        State();
        return ulRecv == 1;
    }));
    EXPECT_EQ(ulSend, 0u);

    // The waiting request, read back as it was put; too small a buffer
    // gets nothing, and the request stays either way.
    Packet tBack{};
    // The packet needs its 40-byte header plus 3 data bytes, 43 in all. 42 is one short and 43
    // just enough, so the size needed follows from the packet's own length and not from the full
    // structure.
    EXPECT_EQ(sim::xChannelGetSendPacket(hChannel, 40 + 2, &tBack), sim::kErrBufferTooSmall);
    EXPECT_EQ(tBack.id, 0u);
    ASSERT_EQ(sim::xChannelGetSendPacket(hChannel, 40 + 3, &tBack), sim::kOk);
    EXPECT_EQ(tBack.id, 2u);
    EXPECT_EQ(tBack.cmd, 0x20u);
    EXPECT_EQ(tBack.len, 3u);
    EXPECT_EQ(tBack.data[0], 0xA1);
    EXPECT_EQ(tBack.data[2], 0xA3);
    // Still occupied: reading the request back is a copy and does not take it out of the mailbox.
    State();
    EXPECT_EQ(ulSend, 0u);

    // Fetching the confirmation lets the firmware take the request.
    Packet tConf{};
    ASSERT_EQ(sim::xChannelGetPacket(hChannel, sizeof(tConf), &tConf, 100), sim::kOk);
    EXPECT_EQ(tConf.id, 1u);
    // Looked at without waiting, so the mailbox has to be free as soon as the confirmation has
    // been fetched.
    State();
    EXPECT_EQ(ulSend, 1u);
    EXPECT_EQ(sim::xChannelGetSendPacket(hChannel, sizeof(tBack), &tBack), sim::kErrNoSendPacket);
    // The second request is confirmed too, which shows that reading it back did not disturb it.
    ASSERT_TRUE(WaitUntil([&] {
        State();
        return ulRecv == 1;
    }));
}

// ---- configuration lock -------------------------------------------------------------

TEST_F(SimServicesTest, TheConfigurationLockShowsInTheStatusBlockAndLastsUntilPowerOff) {
    Start();
    uint32_t ulState = 99;
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 2, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 0u);
    // The whole word is kept as a baseline. Later comparisons against it, with and without the
    // lock bit, also catch any other bit that changes along with the lock.
    uint32_t ulCos = CommonWord(0);
    EXPECT_EQ(ulCos & kCosConfigLocked, 0u);

    // Setting and clearing the lock work with a null state pointer; only command 2, which reads
    // the state, needs one.
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 1, nullptr, 1000), sim::kOk);
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 2, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 1u);
    EXPECT_EQ(CommonWord(0), ulCos | kCosConfigLocked);
    {
        // CheckConfigUnlocked is called with the board mutex held. The block releases it before
        // the next channel call, because a call that takes the same std::mutex on this thread
        // could not go on.
        std::lock_guard<std::mutex> lk(sim::BoardMutex());
        EXPECT_EQ(sim::CheckConfigUnlocked(0), sim::kErrConfigLocked);
        EXPECT_EQ(sim::CheckConfigUnlocked(1), sim::kOk) << "the lock is the channel's own";
    }

    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 0, nullptr, 0), sim::kOk);
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 2, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 0u);
    EXPECT_EQ(CommonWord(0), ulCos);

    // Locked and left that way, so the 0 read after the restart can only come from the power cycle
    // and not from an unlock.
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 1, nullptr, 0), sim::kOk);
    sim::morZDeinitDriver();
    Start();
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 2, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 0u) << "power-on clears the lock";
}

// ---- I/O areas ----------------------------------------------------------------------

TEST_F(SimServicesTest, AreaInformationAgreesWithTheStatusBlocksInBothModes) {
    // The mode is a start setting, so each pass powers the board up and shuts it down again at its
    // end.
    for (const char* szMode : {"handshake", "device"}) {
        SCOPED_TRACE(szMode);
        Start({{"MORZ_SIM_IO_MODE", szMode}});
        IoAreaInfo tIn{}, tOut{};
        // A buffer larger than the record is accepted; the output query below passes the exact
        // size.
        ASSERT_EQ(sim::xChannelIOInfo(hChannel, kInput, 0, sizeof(tIn) + 4, &tIn), sim::kOk);
        ASSERT_EQ(sim::xChannelIOInfo(hChannel, kOutput, 0, sizeof(tOut), &tOut), sim::kOk);
        // The extended status block carries the input size at offset 4 and the output size at
        // offset 8; the common block carries the I/O mode at offset 16. All of them must agree
        // with the area records.
        EXPECT_EQ(tIn.ulSize, ExtendedWord(4));
        EXPECT_EQ(tOut.ulSize, ExtendedWord(8));
        EXPECT_EQ(tIn.ulIoMode, CommonWord(16));
        EXPECT_EQ(tOut.ulIoMode, CommonWord(16));
        EXPECT_EQ(tIn.ulIoMode, std::string(szMode) == "device" ? 1u : 0u);
        uint8_t abInfo[164] = {};
        ASSERT_EQ(sim::xChannelInfo(hChannel, sizeof(abInfo), abInfo), sim::kOk);
        uint32_t ulInAreas = 0, ulOutAreas = 0;
        // Copied out byte by byte, since an array of bytes need not be aligned for a 32-bit read.
        std::memcpy(&ulInAreas, abInfo + 136, 4);
        std::memcpy(&ulOutAreas, abInfo + 140, 4);
        EXPECT_EQ(tIn.ulAreaCount, ulInAreas);
        EXPECT_EQ(tOut.ulAreaCount, ulOutAreas);
        // Each image lies inside the memory, apart from the other.
        EXPECT_LE(tIn.ulDpmOffset + tIn.ulSize, tOut.ulDpmOffset);
        EXPECT_LE(tOut.ulDpmOffset + tOut.ulSize, 65536u);
        sim::morZDeinitDriver();
    }
}

TEST_F(SimServicesTest, TheOutputImageReadsBackWhatTheHostWroteEvenWithTheBusOff) {
    Start();
    uint8_t abWrite[32];
    for (uint32_t i = 0; i < sizeof(abWrite); i++) abWrite[i] = static_cast<uint8_t>(0x80 + i);
    // Fills the last 32 bytes of the image, 5728 to 5759.
    ASSERT_EQ(sim::xChannelIOWrite(hChannel, 0, kImageSize - 32, 32, abWrite, 100), sim::kOk);
    uint32_t ulState = 0;
    ASSERT_EQ(sim::xChannelBusState(hChannel, 0, &ulState, 0), sim::kOk);
    // Taken after the write, which may count as an exchange itself, so that the comparison at the
    // end sees the read-backs alone.
    uint32_t ulExchanges = CommonWord(20);

    uint8_t abBack[40];
    std::memset(abBack, 0xEE, sizeof(abBack));
    // Starts four bytes before the written part, at 5724, and runs to the very end. The first four
    // bytes must therefore be untouched zeros, and the filler from index 36 on must survive.
    ASSERT_EQ(sim::xChannelIOReadSendData(hChannel, 0, kImageSize - 36, 36, abBack), sim::kOk);
    EXPECT_EQ(std::memcmp(abBack, "\0\0\0\0", 4), 0);
    EXPECT_EQ(std::memcmp(abBack + 4, abWrite, 32), 0);
    EXPECT_EQ(abBack[36], 0xEE) << "nothing written past the length";
    // Offset 5760 with length 0 ends exactly at the limit and is allowed; with nothing to copy, a
    // null buffer is accepted as well.
    EXPECT_EQ(sim::xChannelIOReadSendData(hChannel, 0, kImageSize, 0, nullptr), sim::kOk);
    EXPECT_EQ(CommonWord(20), ulExchanges) << "a read-back is no data exchange";
}

// ---- user block and memory windows -------------------------------------------------

TEST_F(SimServicesTest, TheUserBlockIsBoundedAndShowsThroughAWindowOnTheMemory) {
    Start();
    const uint8_t abData[6] = {1, 2, 3, 4, 5, 6};
    // 250 + 6 = 256 just fits the block. The cast is needed because one entry both reads and
    // writes and so takes a pointer to non-const data.
    ASSERT_EQ(sim::xChannelUserBlock(hChannel, 0, kWrite, 250, 6, const_cast<uint8_t*>(abData)), sim::kOk);
    uint8_t abBack[8];
    std::memset(abBack, 0xEE, sizeof(abBack));
    // Begins one byte early, at 249, to show that the byte in front of the written ones is still
    // zero.
    ASSERT_EQ(sim::xChannelUserBlock(hChannel, 0, kRead, 249, 7, abBack), sim::kOk);
    EXPECT_EQ(abBack[0], 0);
    EXPECT_EQ(std::memcmp(abBack + 1, abData, 6), 0);
    EXPECT_EQ(abBack[7], 0xEE);

    // The whole memory as one window: the block lies where the layout says.
    DpmWindow tWindow{0, 65536, nullptr, 0, 0};
    ASSERT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kMap, &tWindow), sim::kOk);
    EXPECT_EQ(tWindow.ulDpmSize, 65536u);
    const uint8_t* pbDpm = static_cast<const uint8_t*>(tWindow.pvWindow);
    ASSERT_NE(pbDpm, nullptr);
    // DpmOffset gives the start of channel 0's user block within the memory. Finding the bytes
    // there shows that the call and the window work on the same storage, not on a copy.
    EXPECT_EQ(std::memcmp(pbDpm + sim::DpmOffset(0, sim::kDpmUserBlock) + 250, abData, 6), 0);
    // A window at the very end, and one whose offset would wrap.
    DpmWindow tLast{65535, 1, nullptr, 0, 0};
    ASSERT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kMap, &tLast), sim::kOk);
    // Overlapping windows are allowed, and each points into the same memory.
    EXPECT_EQ(static_cast<const uint8_t*>(tLast.pvWindow), pbDpm + 65535);
    // 0xFFFFFFF0 + 0x20 comes to 0x10 in 32 bits, which would look like a small valid window if
    // only the sum were checked.
    DpmWindow tWrap{0xFFFFFFF0, 0x20, nullptr, 0, 0};
    EXPECT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kMap, &tWrap), sim::kErrDpmRange);

    // Unmapped once; its driver handle's close ends the other.
    ASSERT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kUnmap, &tLast), sim::kOk);
    EXPECT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kUnmap, &tLast), sim::kErrNotMapped);
    Handle hOther = nullptr;
    ASSERT_EQ(sim::xDriverOpen(&hOther), sim::kOk);
    // A mapping belongs to the driver handle that made it: the pointer is right and the window is
    // still mapped, but through hDriver.
    EXPECT_EQ(sim::xDriverMemoryPointer(hOther, 0, kUnmap, &tWindow), sim::kErrNotMapped) << "another handle's";
    ASSERT_EQ(sim::xDriverClose(hDriver), sim::kOk);
    // After the close the handle itself is refused, so there is no way left to unmap through it.
    EXPECT_EQ(sim::xDriverMemoryPointer(hDriver, 0, kUnmap, &tWindow), sim::kErrInvalidHandle);

    // Power-on clears the memory.
    sim::morZDeinitDriver();
    Start();
    std::memset(abBack, 0xEE, sizeof(abBack));
    ASSERT_EQ(sim::xChannelUserBlock(hChannel, 0, kRead, 250, 6, abBack), sim::kOk);
    EXPECT_EQ(std::memcmp(abBack, "\0\0\0\0\0\0", 6), 0);
}

// ---- direct image access ------------------------------------------------------------

TEST_F(SimServicesTest, TheBusCycleCompletesTheImageHandshake) {
    Start();
    uint8_t* pbOut = MapImage(kOutput);
    const uint8_t* pbIn = MapImage(kInput);
    ASSERT_NE(pbOut, nullptr);
    ASSERT_NE(pbIn, nullptr);
    EXPECT_EQ(MapImage(kOutput), pbOut) << "mapped again: the same image";

    // The output image is the host's from power-on.
    ASSERT_EQ(WriteReady(), 1u);
    // Both counters are read before the hand-over, so each can be checked to rise by exactly one.
    uint32_t ulUpdates = ExtendedWord(0);
    uint32_t ulExchanges = CommonWord(20);
    // Written straight into the mapped image; the firmware is told only by the activate call
    // below. The values step by 7 and wrap at 256 (1, 8, 15 and so on), so a shifted or cleared
    // image does not compare equal.
    for (uint32_t i = 0; i < kImageSize; i++) pbOut[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(sim::xChannelPLCActivateWrite(hChannel, 0), sim::kOk);
    // The hand-over takes the image from the host, and the next bus cycle returns it. Waiting for
    // 1 again means that a cycle has taken the data.
    ASSERT_TRUE(WaitUntil([&] { return WriteReady() == 1; }));
    EXPECT_EQ(ExtendedWord(0), ulUpdates + 1) << "taken as a write of the image";
    EXPECT_EQ(CommonWord(20), ulExchanges + 1) << "the watchdog saw the hand-over";
    uint8_t abBack[kImageSize];
    ASSERT_EQ(sim::xChannelIOReadSendData(hChannel, 0, 0, kImageSize, abBack), sim::kOk);
    EXPECT_EQ(std::memcmp(abBack, pbOut, kImageSize), 0);

    // The peer echoes the outputs; each read hands the input image back for
    // the next cycle's data, until the echo is there.
    bool bEchoed = false;
    // The first inputs may date from before the outputs went out, so several rounds are allowed.
    // The comparison has to come before ActivateRead: after that the image is the firmware's, and
    // a cycle may overwrite it in the middle of the compare.
    for (int i = 0; i < 100 && !bEchoed; i++) {
        ASSERT_TRUE(WaitUntil([&] { return ReadReady() == 1; }));
        bEchoed = std::memcmp(pbIn, pbOut, kPeerData) == 0;
        ASSERT_EQ(sim::xChannelPLCActivateRead(hChannel, 0), sim::kOk);
    }
    EXPECT_TRUE(bEchoed);

    // Unmapped with its own pointer only, once.
    PlcImage tImage{0, kOutput, const_cast<uint8_t*>(pbIn), 0, 0};
    EXPECT_EQ(sim::xChannelPLCMemoryPtr(hChannel, kUnmap, &tImage), sim::kErrNotMapped);
    tImage.pvImage = pbOut;
    EXPECT_EQ(sim::xChannelPLCMemoryPtr(hChannel, kUnmap, &tImage), sim::kOk);
    // The output image was mapped twice above, yet a single unmap ended it: mappings of the same
    // image are not counted.
    EXPECT_EQ(sim::xChannelPLCMemoryPtr(hChannel, kUnmap, &tImage), sim::kErrNotMapped);
}

TEST_F(SimServicesTest, AChannelResetUnlocksTheConfigurationAndGivesTheImagesBackAsAtPowerOn) {
    // Without autostart no bus cycle runs, so anything that changes after the reset is the work of
    // the reset.
    Start({{"MORZ_SIM_AUTOSTART", "0"}, {"MORZ_SIM_RESET_US", "1000"}});
    uint8_t* pbOut = MapImage(kOutput);
    ASSERT_NE(pbOut, nullptr);
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 1, nullptr, 0), sim::kOk);
    ASSERT_EQ(sim::xChannelPLCActivateWrite(hChannel, 0), sim::kOk);
    ASSERT_EQ(WriteReady(), 0u) << "with the bus stopped no cycle takes it";

    ASSERT_EQ(sim::xChannelReset(hChannel, 2, 1000), sim::kOk);
    uint32_t ulState = 99;
    ASSERT_EQ(sim::xChannelConfigLock(hChannel, 2, &ulState, 0), sim::kOk);
    EXPECT_EQ(ulState, 0u);
    EXPECT_EQ(CommonWord(0) & kCosConfigLocked, 0u);
    // The image handed over before the reset is the host's again although no cycle ever took it,
    // and there are no inputs to read.
    EXPECT_EQ(WriteReady(), 1u);
    EXPECT_EQ(ReadReady(), 0u);
    EXPECT_EQ(MapImage(kOutput), pbOut) << "the host's mapping stays";
}

TEST_F(SimServicesTest, WithoutABusCycleTheHandshakeStaysWithTheFirmware) {
    Start({{"MORZ_SIM_AUTOSTART", "0"}});
    EXPECT_EQ(ReadReady(), 0u) << "no cycle has brought inputs";
    ASSERT_EQ(WriteReady(), 1u);
    // An image can be handed back only by the side that has it; the same rule refuses the second
    // ActivateWrite below.
    EXPECT_EQ(sim::xChannelPLCActivateRead(hChannel, 0), sim::kErrImageNotReady) << "no inputs to hand back";
    ASSERT_EQ(sim::xChannelPLCActivateWrite(hChannel, 0), sim::kOk);
    // Handed over: until a cycle takes it, the host may not hand it again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sim::xChannelPLCActivateWrite(hChannel, 0), sim::kErrImageNotReady);
    EXPECT_EQ(WriteReady(), 0u);
    EXPECT_EQ(ReadReady(), 0u);

    // Once the bus runs, the first cycle completes both.
    uint32_t ulState = 0;
    ASSERT_EQ(sim::xChannelHostState(hChannel, 1, nullptr, 0), sim::kOk);
    // The flags are read right after this call without polling, so the first cycle must be done by
    // the time it returns.
    ASSERT_EQ(sim::xChannelBusState(hChannel, 1, &ulState, 1000), sim::kOk);
    EXPECT_EQ(WriteReady(), 1u);
    EXPECT_EQ(ReadReady(), 1u);
}

// ---- finding a board ------------------------------------------------------------------

// A mapping ends with the handle it was made through: a later handle that
// gets the same token (the serial numbers have wrapped) does not inherit
// it, for an image of a channel and for a window of a driver handle alike.
TEST_F(SimServicesTest, AMappingEndsWithItsHandleEvenWhenItsTokenComesBack) {
    Start();
    struct DpmWindow {
        uint32_t ulOffset, ulLength;
        void* pvWindow;
        uint32_t ulDpmSize, ulReserved;
    };
    // Wraps each kind of handle in the same three operations so that one loop can test both. The
    // void** works both ways: a map stores the address through it and an unmap reads it from
    // there.
    struct Case {
        const char* szName;
        std::function<sim::Handle()> fnOpen;
        std::function<uint32_t(sim::Handle, uint32_t, void**)> fnMap;   // command 1 map, 2 unmap
        std::function<uint32_t(sim::Handle)> fnClose;
    };
    // A lambda cannot capture a class member by name, so the driver handle is copied into a local
    // first.
    sim::Handle hDrv = hDriver;
    const Case aCases[] = {
        {"channel image",
         [hDrv] {
             sim::Handle h = nullptr;
             EXPECT_EQ(sim::xChannelOpen(hDrv, "morZ0", 0, &h), sim::kOk);
             return h;
         },
         [](sim::Handle h, uint32_t ulCmd, void** ppv) {
             PlcImage t{0, 1, *ppv, 0, 0};
             uint32_t ul = sim::xChannelPLCMemoryPtr(h, ulCmd, &t);
             *ppv = t.pvImage;
             return ul;
         },
         [](sim::Handle h) { return sim::xChannelClose(h); }},
        {"driver window",
         [] {
             sim::Handle h = nullptr;
             EXPECT_EQ(sim::xDriverOpen(&h), sim::kOk);
             return h;
         },
         [](sim::Handle h, uint32_t ulCmd, void** ppv) {
             DpmWindow t{0, 16, *ppv, 0, 0};
             uint32_t ul = sim::xDriverMemoryPointer(h, 0, ulCmd, &t);
             *ppv = t.pvWindow;
             return ul;
         },
         [](sim::Handle h) { return sim::xDriverClose(h); }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        sim::Handle hOld = c.fnOpen();
        void* pv = nullptr;
        ASSERT_EQ(c.fnMap(hOld, kMap, &pv), sim::kOk);
        // Closed with the mapping still in place; ending it is the job of the close.
        ASSERT_EQ(c.fnClose(hOld), sim::kOk);
        // The next open gets the old token back.
        sim::SetNextHandleSerial(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hOld) & 0xFFFFFF));
        sim::Handle hNew = c.fnOpen();
        // This has to hold for the next check to mean anything: a different token would be refused
        // as not mapped in any case.
        ASSERT_EQ(hNew, hOld);
        // pv still holds the address from the first mapping. If mappings were looked up by token
        // and outlived the close, this unmap would succeed.
        EXPECT_EQ(c.fnMap(hNew, 2, &pv), sim::kErrNotMapped) << "the old handle's mapping";
        EXPECT_EQ(c.fnClose(hNew), sim::kOk);
    }
}

TEST_F(SimServicesTest, ABoardIsFoundByItsDeviceAndSerialNumber) {
    Start();
    FindDevice tFind{};
    // Filled with a pattern first, so the index 0, the names and their terminators can only have
    // come from the call. The two search keys are set afterwards, or the fill would overwrite
    // them.
    std::memset(&tFind, 0xEE, sizeof(tFind));
    tFind.ulDeviceNumber = 1251100;
    tFind.ulSerialNumber = 21774;
    ASSERT_EQ(sim::morZFindDevice(&tFind, sizeof(tFind)), sim::kOk);
    EXPECT_EQ(tFind.ulBoardIndex, 0u);
    EXPECT_STREQ(tFind.szBoardName, "morZ0");
    EXPECT_STREQ(tFind.szBoardAlias, "PressLine1");
    // The last byte of the 16, well past the end of "morZ0": the rest of the field is cleared too,
    // not just ended after the name.
    EXPECT_EQ(tFind.szBoardName[15], '\0');
}

}  // namespace
