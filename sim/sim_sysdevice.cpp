// The system device: its information block and the system mailbox.
//
// The system mailbox (sim_mailbox.h) has no queue of answers beyond the
// receive mailbox: while a confirmation waits there unfetched, the system
// firmware takes no further request. By default it answers at once, within
// the put, so a confirmation is ready as soon as the put returns;
// MORZ_SIM_SYSDEV_LATENCY_US gives it an answer latency.
#include "sim_board.h"
#include "sim_mailbox.h"
#include "sim_model.h"
#include "sim_reset.h"

#include <cstddef>
#include <cstring>

namespace sim {
namespace {

constexpr uint32_t kSendSlots = 1;   // requests the send mailbox holds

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
#pragma pack(pop)
static_assert(sizeof(SystemBlockLayout) == 48, "system information block is 48 bytes");
static_assert(offsetof(SystemBlockLayout, usManufacturer) == 24, "layout");
static_assert(offsetof(SystemBlockLayout, usDeviceClass) == 40, "layout");

// The system device of each board: its mailbox.
constexpr uint32_t kBoards = kTimerUnits;
Mailbox g_aMailboxes[kBoards];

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

// The system firmware's answer to one request.
MailboxPacket AnswerRequest(uint32_t ulBoard, const MailboxPacket& tRequest) {
    MailboxPacket tConf = ConfirmationOf(tRequest);
    if (tRequest.tHeader.ulCmd == kCmdReadSystemBlock) {
        SystemBlockLayout tBlock = MakeSystemBlock(*FindBoardIdentity(ulBoard));
        const uint8_t* pb = reinterpret_cast<const uint8_t*>(&tBlock);
        tConf.abData.assign(pb, pb + sizeof(tBlock));
        tConf.tHeader.ulSta = kOk;
    } else {
        // Command 0 (an all-zero request) and every unknown command.
        tConf.tHeader.ulSta = kStaUnknownCommand;
    }
    return tConf;
}

void OnMailbox(uint32_t ulBoard, int64_t llDue) {
    MailboxTimer(g_aMailboxes[ulBoard], llDue);
}

// Check a system device handle: kOk with its board, kErrNotInitialized,
// kErrInvalidHandle or kErrHandleReset.
uint32_t CheckSysdevice(Handle h, uint32_t* pulBoard) {
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(h, HandleKind::kSysdevice, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    if (tInfo.ulBoard >= kBoards) return kErrInvalidHandle;
    *pulBoard = tInfo.ulBoard;
    return kOk;
}

// A handle closed, or being closed, or a reset of its board ends a wait
// made through it.
WaitCut ClosedCheck(Handle h) {
    return WaitCut(h, HandleKind::kSysdevice);
}

}  // namespace

void ResetSysdeviceModel() {
    SetTimerHandler(TimerKind::kSysdevMailbox, OnMailbox);
    for (uint32_t i = 0; i < kBoards; i++) {
        ResetMailbox(g_aMailboxes[i], i, AnswerRequest, TimerKind::kSysdevMailbox, BoardSettings().llSysdevLatencyUs,
                     0, "system");
    }
}

void HaltSysdevice(uint32_t ulBoard, int64_t) {
    if (ulBoard < kBoards) HaltMailbox(g_aMailboxes[ulBoard]);
}

void RestartSysdevice(uint32_t ulBoard, int64_t llAt) {
    if (ulBoard < kBoards) ResumeMailbox(g_aMailboxes[ulBoard], llAt);
}

uint32_t xSysdeviceOpen(Handle hDriver, const char* szBoard, Handle* phSysdevice) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (szBoard == nullptr || phSysdevice == nullptr) return kErrInvalidParameter;
    int iBoard = FindBoard(szBoard);
    if (iBoard < 0) return kErrUnknownBoard;
    *phSysdevice = OpenHandle(HandleKind::kSysdevice, static_cast<uint32_t>(iBoard), 0);
    TraceOutputHandle("hSysdevice", *phSysdevice);
    return kOk;
}

uint32_t xSysdeviceClose(Handle hSysdevice) {
    BoardLock lk(BoardMutex());
    uint32_t ulStatus = CheckHandle(hSysdevice, HandleKind::kSysdevice, nullptr);
    // A handle that a reset of the board invalidated can still be closed.
    if (ulStatus != kOk && ulStatus != kErrHandleReset) return ulStatus;
    if (!CloseHandle(hSysdevice, HandleKind::kSysdevice)) return kErrInvalidHandle;
    // Calls waiting through this handle end now.
    BoardChanged().notify_all();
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
    TraceOutputNumber("length", sizeof(tBlock));
    return kOk;
}

uint32_t xSysdeviceGetMBXState(Handle hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    BoardLock lk(BoardMutex());
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    if (pulRecvCount == nullptr || pulSendCount == nullptr) return kErrInvalidParameter;
    Advance();
    const Mailbox& m = g_aMailboxes[ulBoard];
    *pulRecvCount = PendingReceive(m);
    *pulSendCount = kSendSlots - static_cast<uint32_t>(m.aSend.size());
    TraceOutputNumber("recv", *pulRecvCount);
    TraceOutputNumber("send", *pulSendCount);
    return kOk;
}

uint32_t xSysdevicePutPacket(Handle hSysdevice, void* pvPacket, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    MailboxPacket tRequest;
    ulStatus = ReadCallerPacket(pvPacket, &tRequest);
    if (ulStatus != kOk) return ulStatus;
    return PutPacket(lk, g_aMailboxes[ulBoard], std::move(tRequest), ulTimeout, ClosedCheck(hSysdevice));
}

uint32_t xSysdeviceGetPacket(Handle hSysdevice, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    uint32_t ulBoard = 0;
    uint32_t ulStatus = CheckSysdevice(hSysdevice, &ulBoard);
    if (ulStatus != kOk) return ulStatus;
    if (pvPacket == nullptr) return kErrInvalidParameter;
    return GetPacket(lk, g_aMailboxes[ulBoard], ulSize, pvPacket, ulTimeout, ClosedCheck(hSysdevice));
}

}  // namespace sim
