// A communication channel: information record, channel mailbox, I/O data
// images, control and status blocks, host and bus state.
//
// The board "morZ0" has one communication channel, channel 0. Its model is
// the firmware's side of the dual-port memory:
//   - the mailbox: the host puts a request into the send mailbox, the
//     firmware takes it at once and queues a confirmation that names it
//     (the request's cmd with the answer bit set, its id and its routing
//     words swapped); an unknown command is answered with an error in sta.
//     Confirmations wait in a queue until the host fetches them; while the
//     queue is full the firmware takes no further request, so a put waits.
//   - the I/O data of area 0: an output image that the host writes and an
//     input image that the host reads. While the bus is on, every output
//     update is one bus cycle: the peer on the bus echoes the outputs, so
//     they come back as the inputs that the next read delivers.
//   - the control block (the host's, read and write), the common and the
//     extended status block (the firmware's, read only for the host).
//   - the host state, kept as the application-ready flag of the control
//     block, and the bus state. The firmware starts the bus by itself at
//     power-on; the host may switch it off at any time, but on again only
//     while it has signalled that it is ready.
//
// Every event that becomes a notification is collected while the model's
// lock is held and reported after it has been released.
#include "sim_board.h"
#include "sim_model.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace sim {
namespace {

// The one channel whose run-time behaviour is modelled: channel 0 of the
// first board. Its identity (firmware, numbers) comes from sim_board.h.
constexpr uint32_t kBoardIndex = 0;
constexpr uint32_t kChannelNumber = 0;

// Driver commands (the driver's own constant values).
constexpr uint32_t kHostStateNotReady = 0;
constexpr uint32_t kHostStateReady = 1;
constexpr uint32_t kHostStateRead = 2;
constexpr uint32_t kBusStateOff = 0;
constexpr uint32_t kBusStateOn = 1;
constexpr uint32_t kBusStateRead = 2;
constexpr uint32_t kBlockRead = 1;
constexpr uint32_t kBlockWrite = 2;

// Notification numbers of the channel events.
constexpr uint32_t kNotifyRxMailboxFull = 1;
constexpr uint32_t kNotifyTxMailboxEmpty = 2;
constexpr uint32_t kNotifyPd0In = 3;
constexpr uint32_t kNotifyPd0Out = 5;
constexpr uint32_t kNotifySync = 7;

#pragma pack(push, 1)

// The channel information record of the driver's interface: 164 bytes.
struct ChannelInfo {
    char azBoardName[16];
    char azBoardAlias[16];
    uint32_t ulDeviceNumber;
    uint32_t ulSerialNumber;
    uint16_t usFwMajor;
    uint16_t usFwMinor;
    uint16_t usFwBuild;
    uint16_t usFwRevision;
    uint8_t bFwNameLength;
    char azFwName[63];
    uint16_t usFwYear;
    uint8_t bFwMonth;
    uint8_t bFwDay;
    uint32_t ulChannelError;
    uint32_t ulOpenCount;
    uint32_t ulPutPacketCount;
    uint32_t ulGetPacketCount;
    uint32_t ulMailboxSize;
    uint32_t ulIoInAreaCount;
    uint32_t ulIoOutAreaCount;
    uint32_t ulHandshakeWidth;
    uint32_t ulFirmwareFlags;
    uint32_t ulHostFlags;
    uint32_t ulHostCosFlags;
    uint32_t ulDeviceCosFlags;
};
static_assert(sizeof(ChannelInfo) == 164, "channel information record");
static_assert(offsetof(ChannelInfo, ulDeviceNumber) == 32, "layout");
static_assert(offsetof(ChannelInfo, azFwName) == 49, "layout");
static_assert(offsetof(ChannelInfo, usFwYear) == 112, "layout");
static_assert(offsetof(ChannelInfo, ulMailboxSize) == 132, "layout");

// A mailbox packet: a header of ten words and the data area; 1596 bytes.
constexpr uint32_t kPacketHeaderSize = 40;
constexpr uint32_t kPacketDataSize = 1556;
struct Packet {
    uint32_t ulDest, ulSrc, ulDestId, ulSrcId, ulLen, ulId, ulSta, ulCmd, ulExt, ulRout;
    uint8_t abData[kPacketDataSize];
};
static_assert(sizeof(Packet) == 1596, "mailbox packet");
static_assert(offsetof(Packet, abData) == kPacketHeaderSize, "layout");

#pragma pack(pop)

// Confirmations that the firmware holds for the host before it stops
// taking requests: more than a burst of unfetched requests needs.
constexpr size_t kConfirmationQueueDepth = 16;

// The confirmation bit of a command word.
constexpr uint32_t kCmdConfirmation = 0x1;

// Sizes of the I/O images of area 0 and of the blocks.
constexpr uint32_t kIoImageSize = 5760;
constexpr uint32_t kControlBlockSize = 8;
constexpr uint32_t kCommonStatusBlockSize = 64;
constexpr uint32_t kExtendedStatusBlockSize = 432;

// Flags of the application change-of-state word (control block, bytes 0-3).
constexpr uint32_t kAppCosReady = 0x00000001;

// Flags of the communication change-of-state word (common status block,
// bytes 0-3).
constexpr uint32_t kCommCosReady = 0x00000001;
constexpr uint32_t kCommCosRun = 0x00000002;
constexpr uint32_t kCommCosBusOn = 0x00000004;
constexpr uint32_t kCommCosAppReadySeen = 0x00000080;

// Communication states (common status block, bytes 4-7).
constexpr uint32_t kCommStateStop = 2;
constexpr uint32_t kCommStateOperate = 4;

struct ChannelModel {
    std::mutex lock;
    std::condition_variable changed;      // a confirmation was queued or fetched
    std::deque<Packet> aConfirmations;    // oldest first
    std::vector<uint8_t> abOutput = std::vector<uint8_t>(kIoImageSize);
    std::vector<uint8_t> abInput = std::vector<uint8_t>(kIoImageSize);
    bool bNewInput = false;               // a bus cycle since the last read
    uint32_t ulBusCycles = 0;
    uint8_t abControl[kControlBlockSize] = {};
    bool bBusOn = true;
    uint32_t ulOpenCount = 0;
    uint32_t ulPutCount = 0;
    uint32_t ulGetCount = 0;
};

ChannelModel g_channel;

// Events raised during one call, reported once the lock is released.
struct Events {
    uint32_t aul[4];
    size_t n = 0;
    void Add(uint32_t ulNotification) { aul[n++] = ulNotification; }
    void Report() const {
        for (size_t i = 0; i < n; i++) NotifyChannelEvent(kBoardIndex, kChannelNumber, aul[i]);
    }
};

uint32_t ReadU32(const uint8_t* pb) {
    uint32_t ul;
    std::memcpy(&ul, pb, sizeof(ul));
    return ul;
}

void WriteU32(uint8_t* pb, uint32_t ul) {
    std::memcpy(pb, &ul, sizeof(ul));
}

// Caller holds the lock.
bool HostReady(const ChannelModel& m) {
    return (ReadU32(m.abControl) & kAppCosReady) != 0;
}

// Caller holds the lock.
void SetHostReady(ChannelModel& m, bool bReady) {
    uint32_t ulCos = ReadU32(m.abControl);
    ulCos = bReady ? (ulCos | kAppCosReady) : (ulCos & ~kAppCosReady);
    WriteU32(m.abControl, ulCos);
}

// The common status block as the firmware currently shows it.
// Caller holds the lock.
void BuildCommonStatus(const ChannelModel& m, uint8_t* pbBlock) {
    std::memset(pbBlock, 0, kCommonStatusBlockSize);
    uint32_t ulCos = kCommCosReady | kCommCosRun;
    if (m.bBusOn) ulCos |= kCommCosBusOn;
    if (HostReady(m)) ulCos |= kCommCosAppReadySeen;
    WriteU32(pbBlock + 0, ulCos);
    WriteU32(pbBlock + 4, m.bBusOn ? kCommStateOperate : kCommStateStop);
    WriteU32(pbBlock + 8, 0);                 // communication error
    uint16_t usVersion = 1;
    uint16_t usWatchdogTime = 1000;           // ms
    std::memcpy(pbBlock + 12, &usVersion, 2);
    std::memcpy(pbBlock + 14, &usWatchdogTime, 2);
}

// The extended (protocol) status block: the number of bus cycles, then the
// I/O image sizes. Caller holds the lock.
void BuildExtendedStatus(const ChannelModel& m, uint8_t* pbBlock) {
    std::memset(pbBlock, 0, kExtendedStatusBlockSize);
    WriteU32(pbBlock + 0, m.ulBusCycles);
    WriteU32(pbBlock + 4, kIoImageSize);
    WriteU32(pbBlock + 8, kIoImageSize);
}

// The channel handle's channel must exist; false when it is not open.
bool FindChannel(Handle h) {
    HandleInfo tInfo{};
    if (!FindHandle(h, HandleKind::kChannel, &tInfo)) return false;
    return tInfo.ulBoard == kBoardIndex && tInfo.ulChannel == kChannelNumber;
}

// True when [ulOffset, ulOffset + ulLength) lies within ulSize bytes.
bool WithinRange(uint32_t ulOffset, uint32_t ulLength, uint32_t ulSize) {
    return uint64_t{ulOffset} + uint64_t{ulLength} <= uint64_t{ulSize};
}

// The firmware's answer to one request.
Packet AnswerRequest(const Packet& tRequest) {
    Packet tConfirmation;
    std::memset(&tConfirmation, 0, sizeof(tConfirmation));
    tConfirmation.ulDest = tRequest.ulSrc;
    tConfirmation.ulSrc = tRequest.ulDest;
    tConfirmation.ulDestId = tRequest.ulSrcId;
    tConfirmation.ulSrcId = tRequest.ulDestId;
    tConfirmation.ulId = tRequest.ulId;
    tConfirmation.ulCmd = tRequest.ulCmd | kCmdConfirmation;
    tConfirmation.ulExt = tRequest.ulExt;
    tConfirmation.ulRout = tRequest.ulRout;
    // The channel's application offers no mailbox services: every request
    // is answered, but as an unknown command, without data.
    tConfirmation.ulSta = kStaUnknownCommand;
    tConfirmation.ulLen = 0;
    return tConfirmation;
}

// Read or write one of the blocks. pfnBuild fills a status block from the
// model; a null pfnBuild marks the control block, which the host may write.
uint32_t AccessBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                     uint32_t ulBlockSize, void (*pfnBuild)(const ChannelModel&, uint8_t*)) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    if (ulCmd != kBlockRead && ulCmd != kBlockWrite) return kErrChannelCommand;
    if (pvData == nullptr && ulLength != 0) return kErrInvalidParameter;
    if (!WithinRange(ulOffset, ulLength, ulBlockSize)) return kErrChannelBlockRange;
    ChannelModel& m = g_channel;
    std::lock_guard<std::mutex> guard(m.lock);
    if (pfnBuild == nullptr) {
        if (ulCmd == kBlockRead) {
            std::memcpy(pvData, m.abControl + ulOffset, ulLength);
        } else {
            std::memcpy(m.abControl + ulOffset, pvData, ulLength);
        }
        return kOk;
    }
    if (ulCmd == kBlockWrite) return kErrChannelAccessDenied;
    uint8_t abBlock[kExtendedStatusBlockSize];
    pfnBuild(m, abBlock);
    std::memcpy(pvData, abBlock + ulOffset, ulLength);
    return kOk;
}

}  // namespace

void ResetChannelModel() {
    ChannelModel& m = g_channel;
    std::lock_guard<std::mutex> guard(m.lock);
    m.aConfirmations.clear();
    std::fill(m.abOutput.begin(), m.abOutput.end(), 0);
    std::fill(m.abInput.begin(), m.abInput.end(), 0);
    m.bNewInput = false;
    m.ulBusCycles = 0;
    std::memset(m.abControl, 0, sizeof(m.abControl));
    m.bBusOn = true;  // the firmware starts the bus by itself at power-on
    m.ulOpenCount = 0;
    m.ulPutCount = 0;
    m.ulGetCount = 0;
    m.changed.notify_all();
}

uint32_t xChannelOpen(Handle hDriver, const char* szBoard, uint32_t ulChannel, Handle* phChannel) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (szBoard == nullptr || phChannel == nullptr) return kErrInvalidParameter;
    int iBoard = FindBoard(szBoard);
    if (iBoard < 0) return kErrUnknownBoard;
    if (FindChannelIdentity(static_cast<uint32_t>(iBoard), ulChannel) == nullptr) return kErrInvalidChannel;
    // Other channels exist on the board, but only this one's run time is modelled.
    if (static_cast<uint32_t>(iBoard) != kBoardIndex || ulChannel != kChannelNumber) return kErrNotSupported;
    {
        std::lock_guard<std::mutex> guard(g_channel.lock);
        g_channel.ulOpenCount++;
    }
    *phChannel = OpenHandle(HandleKind::kChannel, kBoardIndex, ulChannel);
    return kOk;
}

uint32_t xChannelClose(Handle hChannel) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    DropChannelRegistrations(hChannel);
    if (!CloseHandle(hChannel, HandleKind::kChannel)) return kErrInvalidHandle;
    std::lock_guard<std::mutex> guard(g_channel.lock);
    if (g_channel.ulOpenCount > 0) g_channel.ulOpenCount--;
    return kOk;
}

uint32_t xChannelInfo(Handle hChannel, uint32_t ulSize, void* pvInfo) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    if (pvInfo == nullptr) return kErrInvalidParameter;
    ChannelInfo tInfo;
    std::memset(&tInfo, 0, sizeof(tInfo));
    // The identity part is the one the board's enumeration reports.
    static_assert(sizeof(ChannelInfo) == sizeof(ChannelInfoLayout), "one record layout");
    WriteChannelInfo(kBoardIndex, kChannelNumber, sizeof(tInfo), &tInfo);
    tInfo.ulIoInAreaCount = 1;
    tInfo.ulIoOutAreaCount = 1;
    tInfo.ulHandshakeWidth = 8;
    {
        ChannelModel& m = g_channel;
        std::lock_guard<std::mutex> guard(m.lock);
        tInfo.ulOpenCount = m.ulOpenCount;
        tInfo.ulPutPacketCount = m.ulPutCount;
        tInfo.ulGetPacketCount = m.ulGetCount;
        tInfo.ulHostCosFlags = ReadU32(m.abControl);
        uint8_t abCommon[kCommonStatusBlockSize];
        BuildCommonStatus(m, abCommon);
        tInfo.ulDeviceCosFlags = ReadU32(abCommon);
    }
    uint32_t ulCopy = std::min<uint32_t>(ulSize, sizeof(tInfo));
    std::memcpy(pvInfo, &tInfo, ulCopy);
    return ulCopy == sizeof(tInfo) ? kOk : kErrBufferTooSmall;
}

uint32_t xChannelPutPacket(Handle hChannel, void* pvPacket, uint32_t ulTimeout) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    if (pvPacket == nullptr) return kErrInvalidParameter;
    // Read the header first and then only as many data bytes as it counts.
    Packet tRequest;
    std::memset(&tRequest, 0, sizeof(tRequest));
    std::memcpy(&tRequest, pvPacket, kPacketHeaderSize);
    if (tRequest.ulLen > kPacketDataSize) return kErrPacketTooLong;
    std::memcpy(tRequest.abData, static_cast<const uint8_t*>(pvPacket) + kPacketHeaderSize, tRequest.ulLen);

    Events tEvents;
    {
        ChannelModel& m = g_channel;
        std::unique_lock<std::mutex> guard(m.lock);
        // The firmware takes the request only when it can queue the answer.
        bool bRoom = m.changed.wait_for(guard, std::chrono::milliseconds(ulTimeout),
                                        [&m] { return m.aConfirmations.size() < kConfirmationQueueDepth; });
        if (!bRoom) return kErrSendTimeout;
        m.ulPutCount++;
        tEvents.Add(kNotifyTxMailboxEmpty);
        m.aConfirmations.push_back(AnswerRequest(tRequest));
        tEvents.Add(kNotifyRxMailboxFull);
        m.changed.notify_all();
    }
    tEvents.Report();
    return kOk;
}

uint32_t xChannelGetPacket(Handle hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    if (pvPacket == nullptr) return kErrInvalidParameter;
    ChannelModel& m = g_channel;
    std::unique_lock<std::mutex> guard(m.lock);
    bool bReady = m.changed.wait_for(guard, std::chrono::milliseconds(ulTimeout),
                                     [&m] { return !m.aConfirmations.empty(); });
    if (!bReady) return kErrReceiveTimeout;
    const Packet& tConfirmation = m.aConfirmations.front();
    uint32_t ulPacketSize = kPacketHeaderSize + tConfirmation.ulLen;
    // Too small a buffer leaves the confirmation waiting in the mailbox.
    if (ulSize < ulPacketSize) return kErrBufferTooSmall;
    std::memcpy(pvPacket, &tConfirmation, ulPacketSize);
    m.aConfirmations.pop_front();
    m.ulGetCount++;
    m.changed.notify_all();
    return kOk;
}

// The checks that every I/O data access passes before it touches an image:
// an open handle, area 0, a buffer, and a span inside the image.
static uint32_t CheckIoRequest(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                               const void* pvData) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    if (ulArea != 0) return kErrChannelIoArea;
    if (pvData == nullptr && ulLength != 0) return kErrInvalidParameter;
    if (!WithinRange(ulOffset, ulLength, kIoImageSize)) return kErrChannelIoRange;
    return kOk;
}

uint32_t xChannelIORead(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                        uint32_t) {
    uint32_t ulStatus = CheckIoRequest(hChannel, ulArea, ulOffset, ulLength, pvData);
    if (ulStatus != kOk) return ulStatus;
    Events tEvents;
    {
        ChannelModel& m = g_channel;
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.bBusOn) return kErrChannelNoCommunication;
        std::memcpy(pvData, m.abInput.data() + ulOffset, ulLength);
        if (m.bNewInput) {
            m.bNewInput = false;
            tEvents.Add(kNotifyPd0In);
        }
    }
    tEvents.Report();
    return kOk;
}

uint32_t xChannelIOWrite(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                         uint32_t) {
    uint32_t ulStatus = CheckIoRequest(hChannel, ulArea, ulOffset, ulLength, pvData);
    if (ulStatus != kOk) return ulStatus;
    Events tEvents;
    {
        ChannelModel& m = g_channel;
        std::lock_guard<std::mutex> guard(m.lock);
        if (!m.bBusOn) return kErrChannelNoCommunication;
        std::memcpy(m.abOutput.data() + ulOffset, pvData, ulLength);
        tEvents.Add(kNotifyPd0Out);
        // One bus cycle: the outputs travel to the peer, which echoes them
        // back as the channel's inputs.
        m.abInput = m.abOutput;
        m.bNewInput = true;
        m.ulBusCycles++;
        tEvents.Add(kNotifySync);
    }
    tEvents.Report();
    return kOk;
}

uint32_t xChannelControlBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData) {
    return AccessBlock(hChannel, ulCmd, ulOffset, ulLength, pvData, kControlBlockSize, nullptr);
}

uint32_t xChannelCommonStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                   void* pvData) {
    return AccessBlock(hChannel, ulCmd, ulOffset, ulLength, pvData, kCommonStatusBlockSize, BuildCommonStatus);
}

uint32_t xChannelExtendedStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                     void* pvData) {
    return AccessBlock(hChannel, ulCmd, ulOffset, ulLength, pvData, kExtendedStatusBlockSize,
                       BuildExtendedStatus);
}

uint32_t xChannelHostState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    ChannelModel& m = g_channel;
    std::lock_guard<std::mutex> guard(m.lock);
    switch (ulCmd) {
        case kHostStateNotReady:
        case kHostStateReady:
            // Setting needs no state location; none is written.
            SetHostReady(m, ulCmd == kHostStateReady);
            return kOk;
        case kHostStateRead:
            if (pulState == nullptr) return kErrInvalidParameter;
            *pulState = HostReady(m) ? kHostStateReady : kHostStateNotReady;
            return kOk;
        default:
            return kErrChannelCommand;
    }
}

uint32_t xChannelBusState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t) {
    if (!FindChannel(hChannel)) return kErrInvalidHandle;
    if (pulState == nullptr) return kErrInvalidParameter;
    ChannelModel& m = g_channel;
    std::lock_guard<std::mutex> guard(m.lock);
    switch (ulCmd) {
        case kBusStateOn:
            // Only an application that is ready may start the bus.
            if (!HostReady(m)) return kErrChannelHostNotReady;
            m.bBusOn = true;
            break;
        case kBusStateOff:
            m.bBusOn = false;
            break;
        case kBusStateRead:
            break;
        default:
            return kErrChannelCommand;
    }
    *pulState = m.bBusOn ? kBusStateOn : kBusStateOff;
    return kOk;
}

}  // namespace sim
