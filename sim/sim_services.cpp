// The channel's other services, and the driver's and system device's
// entries for hardware the board does not have.
//
// Every entry that takes a handle answers kErrNotInitialized while the
// driver is not initialised, then kErrInvalidHandle for a handle that is
// not open (or of another kind); after that it checks its arguments in the
// order listed, and writes nothing unless it answers kOk. It never reads
// or writes more than the caller's sizes allow.
//
// xChannelGetMBXState(hChannel, uint32_t* pulRecvCount, uint32_t* pulSendCount)
//   The channel mailbox's counts, as xSysdeviceGetMBXState gives the
//   system mailbox's: confirmations the host can fetch, and requests the
//   send mailbox can take now (1 or 0). kErrInvalidParameter for a null
//   pointer.
// xChannelGetSendPacket(hChannel, uint32_t ulSize, void* pvPacket)
//   A copy of the request that still waits in the send mailbox (the
//   firmware has not taken it yet); it stays there. kErrInvalidParameter
//   for a null pvPacket, kErrNoSendPacket when the send mailbox is empty,
//   kErrBufferTooSmall when ulSize is below the packet's 40 header bytes
//   plus its len data bytes.
// xChannelConfigLock(hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout)
//   ulCmd 0 unlocks the channel's configuration, 1 locks it, 2 reads the
//   lock into *pulState (1 locked, 0 not). Locking and unlocking take
//   effect at once (the timeout is not needed; pulState is not used).
//   While locked, the common status block shows flag 0x00000008 in its
//   communication flags and a new configuration is refused with
//   kErrConfigLocked (CheckConfigUnlocked). The lock lasts until unlocked
//   or power-off. kErrChannelCommand for another command,
//   kErrInvalidParameter for a read without pulState.
// xChannelDMAState(hChannel, uint32_t ulCmd, uint32_t* pulState)
//   ulCmd 0 switches DMA off, 1 on, 2 reads its state. The board has no
//   DMA: every known command answers kErrNoDma, writing nothing;
//   kErrChannelCommand for another command, kErrInvalidParameter for a
//   read without pulState.
// xChannelIOInfo(hChannel, uint32_t ulCmd, uint32_t ulArea, uint32_t ulSize, void* pvInfo)
//   ulCmd 1 for an input area, 2 for an output area; writes the 16-byte
//   IoAreaInfo record of that area: its size (as the extended status
//   block states it), the number of areas of that direction (as the
//   channel information record states it), the I/O mode (as the common
//   status block states it) and the image's offset in the dual-port
//   memory. kErrChannelCommand for another command, kErrChannelIoArea for
//   an area beyond the count, kErrInvalidParameter for a null pvInfo,
//   kErrBufferTooSmall for ulSize below 16.
// xChannelIOReadSendData(hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData)
//   Reads back ulLength bytes of the output image of area ulArea from
//   ulOffset: the outputs the firmware holds (the host's last write). It
//   needs no running bus and does not count as a data exchange.
//   kErrChannelIoArea for an area other than 0, kErrInvalidParameter for a
//   null pvData with a length, kErrChannelIoRange for a span beyond the
//   image.
// xChannelUserBlock(hChannel, uint32_t ulArea, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData)
//   The channel's user block: kUserBlockSize bytes of the dual-port memory
//   for the host's own use, cleared at power-on. ulCmd 1 reads, 2 writes
//   ulLength bytes at ulOffset. kErrUserBlockArea for an area other than
//   0, kErrChannelCommand for another command, kErrInvalidParameter for a
//   null pvData with a length, kErrChannelBlockRange for a span beyond the
//   block.
// morZFindDevice(void* pvFind, uint32_t ulSize)
//   Finds a board by the device number and serial number on its label,
//   whatever its name or the slot it sits in. pvFind is a FindDevice
//   record of ulSize bytes: the two numbers in, the board's index, name
//   and alias out. kErrNotInitialized before the driver is initialised,
//   kErrInvalidParameter for a null pvFind, kErrBufferTooSmall for ulSize
//   below 44, kErrDeviceNotFound when no board has both numbers.
// xSysdeviceExtendedMemory(hSysdevice, uint32_t ulCmd, void* pvInfo)
//   ulCmd 1 reads the extended memory's information, 2 maps it, 3 unmaps
//   it. The board has no memory beyond its dual-port memory: every known
//   command answers kErrNoExtendedMemory, writing nothing;
//   kErrUnknownCommand for another command, kErrInvalidParameter for a null
//   pvInfo.
#include "sim_board.h"
#include "sim_model.h"
#include "sim_services.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace sim {
namespace {

constexpr uint32_t kChannels = kTimerUnits;
constexpr uint32_t kSendSlots = 1;   // requests the send mailbox holds

// Commands of xChannelConfigLock and xChannelDMAState.
constexpr uint32_t kStateOff = 0;
constexpr uint32_t kStateOn = 1;
constexpr uint32_t kStateRead = 2;

// Commands of xChannelIOInfo.
constexpr uint32_t kIoInputArea = 1;
constexpr uint32_t kIoOutputArea = 2;
constexpr uint32_t kIoAreaCount = 1;   // areas of each direction

// Commands of the block entries (xChannelUserBlock).
constexpr uint32_t kBlockRead = 1;
constexpr uint32_t kBlockWrite = 2;

// Commands of xSysdeviceExtendedMemory.
constexpr uint32_t kExtMemInfo = 1;
constexpr uint32_t kExtMemUnmap = 3;

#pragma pack(push, 1)
// The I/O area information record: 16 bytes.
struct IoAreaInfo {
    uint32_t ulSize;        // bytes of the area's image
    uint32_t ulAreaCount;   // areas of this direction on the channel
    uint32_t ulIoMode;      // 0 handshake, 1 device-controlled
    uint32_t ulDpmOffset;   // the image's offset in the dual-port memory
};

// The record of morZFindDevice: 44 bytes.
struct FindDevice {
    uint32_t ulDeviceNumber;   // in: as on the board's label
    uint32_t ulSerialNumber;   // in: as on the board's label
    uint32_t ulBoardIndex;     // out: as xDriverEnumBoards counts
    char szBoardName[16];      // out: NUL-terminated
    char szBoardAlias[16];     // out: NUL-terminated, "" when none
};
#pragma pack(pop)
static_assert(sizeof(IoAreaInfo) == 16, "I/O area information record");
static_assert(sizeof(FindDevice) == 44, "find device record");
static_assert(offsetof(FindDevice, szBoardAlias) == 28, "layout");

bool g_abConfigLocked[kChannels];

// True when [ulOffset, ulOffset + ulLength) lies within ulSize bytes.
bool WithinRange(uint32_t ulOffset, uint32_t ulLength, uint32_t ulSize) {
    return uint64_t{ulOffset} + uint64_t{ulLength} <= uint64_t{ulSize};
}

}  // namespace

uint32_t WriteState(void* pvState, uint32_t ulState) {
    if (pvState == nullptr) return kErrInvalidParameter;
    std::memcpy(pvState, &ulState, sizeof(ulState));
    TraceOutputNumber("state", ulState);
    return kOk;
}

void ResetServicesModel() {
    for (bool& b : g_abConfigLocked) b = false;
    ResetDpmModel();
}

void ResetChannelServices(uint32_t ulChannel) {
    if (ulChannel >= kChannels) return;
    g_abConfigLocked[ulChannel] = false;
    ResetImageHandshake(ulChannel);
}

bool ChannelConfigLocked(uint32_t ulChannel) {
    return ulChannel < kChannels && g_abConfigLocked[ulChannel];
}

uint32_t CheckConfigUnlocked(uint32_t ulChannel) {
    return ChannelConfigLocked(ulChannel) ? kErrConfigLocked : kOk;
}

uint32_t xChannelGetMBXState(void* hChannel, void* pvRecvCount, void* pvSendCount) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        if (pvRecvCount == nullptr || pvSendCount == nullptr) return kErrInvalidParameter;
        const Mailbox& m = ChannelMailbox(ulChannel);
        uint32_t ulRecv = PendingReceive(m);
        uint32_t ulSend = kSendSlots - static_cast<uint32_t>(m.aSend.size());
        std::memcpy(pvRecvCount, &ulRecv, sizeof(ulRecv));
        std::memcpy(pvSendCount, &ulSend, sizeof(ulSend));
        TraceOutputNumber("recv", ulRecv);
        TraceOutputNumber("send", ulSend);
        return kOk;
    });
}

uint32_t xChannelGetSendPacket(void* hChannel, uint32_t ulSize, void* pvPacket) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        if (pvPacket == nullptr) return kErrInvalidParameter;
        const Mailbox& m = ChannelMailbox(ulChannel);
        if (m.aSend.empty()) return kErrNoSendPacket;
        return WritePacket(m.aSend.front(), ulSize, pvPacket);
    });
}

uint32_t xChannelConfigLock(void* hChannel, uint32_t ulCmd, void* pvState, uint32_t) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        bool& bLocked = g_abConfigLocked[ulChannel];
        if (ulCmd == kStateRead) return WriteState(pvState, bLocked ? 1 : 0);
        if (ulCmd != kStateOff && ulCmd != kStateOn) return kErrChannelCommand;
        if (bLocked != (ulCmd == kStateOn)) {
            bLocked = ulCmd == kStateOn;
            TraceBoardEvent(BoardNow(), bLocked ? "config-locked" : "config-unlocked",
                            "channel=" + std::to_string(ulChannel));
        }
        return kOk;
    });
}

uint32_t xChannelDMAState(void* hChannel, uint32_t ulCmd, void* pvState) {
    return OnChannel(hChannel, [&](uint32_t) {
        if (ulCmd != kStateOff && ulCmd != kStateOn && ulCmd != kStateRead) return kErrChannelCommand;
        if (ulCmd == kStateRead && pvState == nullptr) return kErrInvalidParameter;
        return kErrNoDma;
    });
}

uint32_t xChannelIOInfo(void* hChannel, uint32_t ulCmd, uint32_t ulArea, uint32_t ulSize, void* pvInfo) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        if (ulCmd != kIoInputArea && ulCmd != kIoOutputArea) return kErrChannelCommand;
        if (ulArea >= kIoAreaCount) return kErrChannelIoArea;
        if (pvInfo == nullptr) return kErrInvalidParameter;
        if (ulSize < sizeof(IoAreaInfo)) return kErrBufferTooSmall;
        IoAreaInfo tInfo{};
        tInfo.ulSize = kChannelIoImageSize;
        tInfo.ulAreaCount = kIoAreaCount;
        tInfo.ulIoMode = static_cast<uint32_t>(BoardSettings().eIoMode);
        tInfo.ulDpmOffset = DpmOffset(ulChannel, ulCmd == kIoInputArea ? kDpmInputImage : kDpmOutputImage);
        std::memcpy(pvInfo, &tInfo, sizeof(tInfo));
        TraceOutputNumber("length", sizeof(tInfo));
        return kOk;
    });
}

uint32_t xChannelIOReadSendData(void* hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                                void* pvData) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        if (ulArea != 0) return kErrChannelIoArea;
        if (pvData == nullptr && ulLength != 0) return kErrInvalidParameter;
        if (!WithinRange(ulOffset, ulLength, kChannelIoImageSize)) return kErrChannelIoRange;
        if (ulLength != 0) std::memcpy(pvData, ChannelOutputs(ulChannel) + ulOffset, ulLength);
        TraceOutputNumber("length", ulLength);
        return kOk;
    });
}

uint32_t xChannelUserBlock(void* hChannel, uint32_t ulArea, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                           void* pvData) {
    return OnChannel(hChannel, [&](uint32_t ulChannel) {
        if (ulArea != 0) return kErrUserBlockArea;
        if (ulCmd != kBlockRead && ulCmd != kBlockWrite) return kErrChannelCommand;
        if (pvData == nullptr && ulLength != 0) return kErrInvalidParameter;
        if (!WithinRange(ulOffset, ulLength, kUserBlockSize)) return kErrChannelBlockRange;
        uint8_t* pbBlock = DpmBytes(kModelledBoard) + DpmOffset(ulChannel, kDpmUserBlock) + ulOffset;
        if (ulLength != 0 && ulCmd == kBlockRead) std::memcpy(pvData, pbBlock, ulLength);
        if (ulLength != 0 && ulCmd == kBlockWrite) std::memcpy(pbBlock, pvData, ulLength);
        TraceOutputNumber("length", ulLength);
        return kOk;
    });
}

uint32_t morZFindDevice(void* pvFind, uint32_t ulSize) {
    if (!DriverInitialized()) return kErrNotInitialized;
    if (pvFind == nullptr) return kErrInvalidParameter;
    if (ulSize < sizeof(FindDevice)) return kErrBufferTooSmall;
    FindDevice tFind;
    std::memcpy(&tFind, pvFind, sizeof(tFind));
    for (uint32_t i = 0; i < BoardCount(); i++) {
        const BoardIdentity* ptBoard = FindBoardIdentity(i);
        if (ptBoard->ulDeviceNumber != tFind.ulDeviceNumber || ptBoard->ulSerialNumber != tFind.ulSerialNumber) {
            continue;
        }
        tFind.ulBoardIndex = i;
        PutText(tFind.szBoardName, sizeof(tFind.szBoardName), ptBoard->szName);
        PutText(tFind.szBoardAlias, sizeof(tFind.szBoardAlias), ptBoard->szAlias);
        std::memcpy(pvFind, &tFind, sizeof(tFind));
        TraceOutputNumber("board", i);
        TraceOutputText("name", tFind.szBoardName);
        return kOk;
    }
    return kErrDeviceNotFound;
}

uint32_t xSysdeviceExtendedMemory(void* hSysdevice, uint32_t ulCmd, void* pvInfo) {
    uint32_t ulStatus = CheckHandle(hSysdevice, HandleKind::kSysdevice, nullptr);
    if (ulStatus != kOk) return ulStatus;
    if (ulCmd < kExtMemInfo || ulCmd > kExtMemUnmap) return kErrUnknownCommand;
    if (pvInfo == nullptr) return kErrInvalidParameter;
    return kErrNoExtendedMemory;
}

}  // namespace sim
