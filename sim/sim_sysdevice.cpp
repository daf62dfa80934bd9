// The system device: its information block and the system mailbox.
//
// The system mailbox works like the one in the board's dual-port memory:
// the host puts a request into the send mailbox, the firmware takes it,
// answers it with a confirmation packet in the receive mailbox and so
// frees the send mailbox again. Each mailbox holds one packet. The
// firmware answers at once, within the call that made it possible, so a
// confirmation is ready as soon as the put returns; only when the host
// leaves a confirmation unfetched does a second request wait in the send
// mailbox and a third find it full.
#include "sim_board.h"
#include "sim_model.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kSendSlots = 1;   // requests the send mailbox holds
constexpr uint32_t kRecvSlots = 1;   // confirmations the receive mailbox holds

constexpr uint32_t kSysdevInfoSystemBlock = 2;   // xSysdeviceInfo command

// Request commands that the system firmware knows. A confirmation answers
// with the request's command plus 1, so requests are even.
constexpr uint32_t kCmdReadSystemBlock = 0x1E;   // data: the 48-byte system information block

// Byte layout of the system information block: 48 bytes.
#pragma pack(push, 1)
struct SystemBlockLayout {
    char acCookie[4];
    uint32_t ulDpmSize;
    uint32_t ulDeviceNumber;
    uint32_t ulSerialNumber;
    uint32_t aulHwOptions[2];
    uint16_t usManufacturer;
    uint16_t usProductionDate;
    uint32_t ulLicenseFlags1;
    uint32_t ulLicenseFlags2;
    uint16_t usLicenseId;
    uint16_t usLicenseFlags;
    uint16_t usDeviceClass;
    uint8_t bHwRevision;
    uint8_t bHwCompatibility;
    uint8_t abReserved44[4];
};

// Byte layout of a mailbox packet: a 40-byte header, then the data area.
constexpr uint32_t kPacketDataSize = 1556;
struct PacketHeader {
    uint32_t ulDest;
    uint32_t ulSrc;
    uint32_t ulDestId;
    uint32_t ulSrcId;
    uint32_t ulLen;
    uint32_t ulId;
    uint32_t ulSta;
    uint32_t ulCmd;
    uint32_t ulExt;
    uint32_t ulRout;
};
#pragma pack(pop)
static_assert(sizeof(SystemBlockLayout) == 48, "system information block is 48 bytes");
static_assert(offsetof(SystemBlockLayout, usManufacturer) == 24, "layout");
static_assert(offsetof(SystemBlockLayout, usDeviceClass) == 40, "layout");
static_assert(sizeof(PacketHeader) == 40, "packet header is 40 bytes");

// A packet as the mailbox keeps it: the header and its len data bytes.
struct Packet {
    PacketHeader tHeader;
    std::vector<uint8_t> abData;
};

struct Mailbox {
    std::deque<Packet> aSend;   // requests the firmware has not taken yet
    std::deque<Packet> aRecv;   // confirmations waiting for the host
};

std::mutex g_lock;
std::condition_variable g_changed;       // a mailbox of some board changed
std::map<uint32_t, Mailbox> g_mailboxes;  // by board index

SystemBlockLayout MakeSystemBlock(const BoardIdentity& tBoard) {
    SystemBlockLayout t{};
    std::memcpy(t.acCookie, "morZ", 4);
    t.ulDpmSize = tBoard.ulDpmSize;
    t.ulDeviceNumber = tBoard.ulDeviceNumber;
    t.ulSerialNumber = tBoard.ulSerialNumber;
    t.usManufacturer = tBoard.usManufacturer;
    t.usProductionDate = tBoard.usProductionDate;
    t.usDeviceClass = tBoard.usDeviceClass;
    t.bHwRevision = tBoard.bHwRevision;
    t.bHwCompatibility = tBoard.bHwCompatibility;
    return t;
}

// The firmware's answer to one request: addressed back to its sender,
// naming the request by id and command.
Packet Confirm(uint32_t ulBoard, const Packet& tRequest) {
    const PacketHeader& tReq = tRequest.tHeader;
    Packet tConf{};
    PacketHeader& tHdr = tConf.tHeader;
    tHdr.ulDest = tReq.ulSrc;
    tHdr.ulSrc = tReq.ulDest;
    tHdr.ulDestId = tReq.ulSrcId;
    tHdr.ulSrcId = tReq.ulDestId;
    tHdr.ulId = tReq.ulId;
    tHdr.ulCmd = tReq.ulCmd | 1;
    tHdr.ulExt = tReq.ulExt;
    tHdr.ulRout = tReq.ulRout;
    if (tReq.ulCmd == kCmdReadSystemBlock) {
        SystemBlockLayout tBlock = MakeSystemBlock(*FindBoardIdentity(ulBoard));
        const uint8_t* pb = reinterpret_cast<const uint8_t*>(&tBlock);
        tConf.abData.assign(pb, pb + sizeof(tBlock));
        tHdr.ulSta = kOk;
    } else {
        // Command 0 (an all-zero request) and every unknown command.
        tHdr.ulSta = kStaUnknownCommand;
    }
    tHdr.ulLen = static_cast<uint32_t>(tConf.abData.size());
    return tConf;
}

// The firmware takes requests from the send mailbox while the receive
// mailbox has room for their confirmations. Called with g_lock held.
void RunFirmware(uint32_t ulBoard, Mailbox& tMailbox) {
    while (!tMailbox.aSend.empty() && tMailbox.aRecv.size() < kRecvSlots) {
        tMailbox.aRecv.push_back(Confirm(ulBoard, tMailbox.aSend.front()));
        tMailbox.aSend.pop_front();
    }
}

// Check a system device handle: kOk with its board, kErrNotInitialized or
// kErrInvalidHandle.
uint32_t CheckSysdevice(Handle h, uint32_t* pulBoard) {
    if (!DriverInitialized()) return kErrNotInitialized;
    HandleInfo tInfo{};
    if (!FindHandle(h, HandleKind::kSysdevice, &tInfo)) return kErrInvalidHandle;
    *pulBoard = tInfo.ulBoard;
    return kOk;
}

}  // namespace

void ResetSysdeviceModel() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_mailboxes.clear();
    g_changed.notify_all();
}

uint32_t xSysdeviceOpen(Handle hDriver, const char* szBoard, Handle* phSysdevice) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (szBoard == nullptr || phSysdevice == nullptr) return kErrInvalidParameter;
    int iBoard = FindBoard(szBoard);
    if (iBoard < 0) return kErrUnknownBoard;
    *phSysdevice = OpenHandle(HandleKind::kSysdevice, static_cast<uint32_t>(iBoard), 0);
    return kOk;
}

uint32_t xSysdeviceClose(Handle hSysdevice) {
    if (!DriverInitialized()) return kErrNotInitialized;
    if (!CloseHandle(hSysdevice, HandleKind::kSysdevice)) return kErrInvalidHandle;
    return kOk;
}

uint32_t xSysdeviceInfo(Handle hSysdevice, uint32_t ulCmd, uint32_t ulSize, void* pvInfo) {
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    if (ulCmd != kSysdevInfoSystemBlock) return kErrUnknownInfoCommand;
    if (pvInfo == nullptr) return kErrInvalidParameter;
    if (ulSize < sizeof(SystemBlockLayout)) return kErrBufferTooSmall;
    SystemBlockLayout tBlock = MakeSystemBlock(*FindBoardIdentity(ulBoard));
    std::memcpy(pvInfo, &tBlock, sizeof(tBlock));
    return kOk;
}

uint32_t xSysdeviceGetMBXState(Handle hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    if (pulRecvCount == nullptr || pulSendCount == nullptr) return kErrInvalidParameter;
    std::lock_guard<std::mutex> lock(g_lock);
    const Mailbox& tMailbox = g_mailboxes[ulBoard];
    *pulRecvCount = static_cast<uint32_t>(tMailbox.aRecv.size());
    *pulSendCount = kSendSlots - static_cast<uint32_t>(tMailbox.aSend.size());
    return kOk;
}

uint32_t xSysdevicePutPacket(Handle hSysdevice, void* pvPacket, uint32_t ulTimeout) {
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    if (pvPacket == nullptr) return kErrInvalidParameter;

    // Read the header, then exactly len data bytes of the caller's packet.
    Packet tRequest{};
    const uint8_t* pbPacket = static_cast<const uint8_t*>(pvPacket);
    std::memcpy(&tRequest.tHeader, pbPacket, sizeof(PacketHeader));
    if (tRequest.tHeader.ulLen > kPacketDataSize) return kErrPacketTooLong;
    tRequest.abData.assign(pbPacket + sizeof(PacketHeader), pbPacket + sizeof(PacketHeader) + tRequest.tHeader.ulLen);

    std::unique_lock<std::mutex> lock(g_lock);
    bool bRoom = g_changed.wait_for(lock, std::chrono::milliseconds(ulTimeout), [&] {
        return g_mailboxes[ulBoard].aSend.size() < kSendSlots;
    });
    if (!bRoom) return kErrSendTimeout;
    Mailbox& tMailbox = g_mailboxes[ulBoard];
    tMailbox.aSend.push_back(std::move(tRequest));
    RunFirmware(ulBoard, tMailbox);
    g_changed.notify_all();
    return kOk;
}

uint32_t xSysdeviceGetPacket(Handle hSysdevice, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    if (pvPacket == nullptr) return kErrInvalidParameter;

    std::unique_lock<std::mutex> lock(g_lock);
    bool bPending = g_changed.wait_for(lock, std::chrono::milliseconds(ulTimeout), [&] {
        return !g_mailboxes[ulBoard].aRecv.empty();
    });
    if (!bPending) return kErrReceiveTimeout;
    Mailbox& tMailbox = g_mailboxes[ulBoard];
    const Packet& tConf = tMailbox.aRecv.front();
    // A buffer too small for the whole packet gets nothing; the packet
    // stays in the mailbox for a call with a larger one.
    size_t nPacket = sizeof(PacketHeader) + tConf.abData.size();
    if (ulSize < nPacket) return kErrBufferTooSmall;
    uint8_t* pbPacket = static_cast<uint8_t*>(pvPacket);
    std::memcpy(pbPacket, &tConf.tHeader, sizeof(PacketHeader));
    if (!tConf.abData.empty()) {
        std::memcpy(pbPacket + sizeof(PacketHeader), tConf.abData.data(), tConf.abData.size());
    }
    tMailbox.aRecv.pop_front();
    RunFirmware(ulBoard, tMailbox);
    g_changed.notify_all();
    return kOk;
}

}  // namespace sim
