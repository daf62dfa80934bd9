// Resets (sim_reset.h) and the four entries that ask for one: the channel
// reset, the system reset, the boot start and the driver's restart of a
// board.
//
// Each of these entries returns once the board has carried the reset out
// and its firmware is up again, within the call's timeout (the restart of
// the driver, which has none, waits up to kRestartWaitMs). A call that
// times out leaves the reset going on; the communication then starts up on
// the firmware's timers, after the call has returned.
#include "sim_reset.h"

#include "sim_board.h"
#include "sim_firmware.h"
#include "sim_model.h"

#include <string>

namespace sim {
namespace {

constexpr uint32_t kBoards = kTimerUnits;     // timer units of kBoardReset
constexpr uint32_t kChannels = kTimerUnits;   // timer units of kChannelReset: channels of board 0
constexpr uint32_t kChannelBoard = 0;         // the board whose channels have reset timers

// Modes of xChannelReset.
constexpr uint32_t kResetModeSystem = 1;      // the whole board, as xSysdeviceReset
constexpr uint32_t kResetModeChannel = 2;     // this channel only (channel init)

// How long xDriverRestartDevice waits for the board to come up again.
constexpr uint32_t kRestartWaitMs = 10000;

// A reset of one unit (a channel, or a board).
struct UnitReset {
    bool bResetting = false;
    bool bBoardWide = false;      // a channel's part of its board's reset
    ResetKind eKind = ResetKind::kChannel;
    int64_t llUpAt = 0;           // when the firmware is (or was last) up again
};

UnitReset g_aChannelResets[kChannels];
UnitReset g_aBoardResets[kBoards];
// Resets since the library was loaded, never set back: a wait compares them.
uint64_t g_aullChannelResets[kChannels] = {};
uint64_t g_aullSysdevResets[kBoards] = {};

const char* KindName(ResetKind e) {
    switch (e) {
        case ResetKind::kChannel: return "channel";
        case ResetKind::kSystem: return "system";
        case ResetKind::kBootstart: return "bootstart";
        case ResetKind::kRestart: return "restart";
    }
    return "?";
}

std::string ResetDetail(ResetKind eKind, bool bInvalidateHandles) {
    return std::string("kind=") + KindName(eKind) + " cause=" + (bInvalidateHandles ? "board" : "host") +
           " handles=" + (bInvalidateHandles ? "invalidated" : "kept");
}

bool ChannelExists(uint32_t ulBoard, uint32_t ulChannel) {
    return ulBoard == kChannelBoard && ulChannel < kChannels && FindChannelIdentity(ulBoard, ulChannel) != nullptr;
}

// The channel's firmware stops now and is up again at llUp.
void HaltChannelUntil(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt, int64_t llUp, ResetKind eKind,
                      bool bInvalidateHandles) {
    g_aullChannelResets[ulChannel]++;
    if (bInvalidateHandles) InvalidateHandles(HandleKind::kChannel, ulBoard, ulChannel);
    UnitReset& r = g_aChannelResets[ulChannel];
    r.bResetting = true;
    r.bBoardWide = eKind != ResetKind::kChannel;
    r.eKind = eKind;
    r.llUpAt = llUp;
    HaltChannel(ulBoard, ulChannel, llAt);
    ResetChannelSync(ulBoard, ulChannel);
}

void OnChannelReset(uint32_t ulChannel, int64_t llDue) {
    UnitReset& r = g_aChannelResets[ulChannel];
    if (!r.bResetting) return;
    r.bResetting = false;
    r.llUpAt = llDue;
    TraceBoardEvent(llDue, "reset-done", "kind=channel channel=" + std::to_string(ulChannel));
    RestartChannel(kChannelBoard, ulChannel, llDue);
    BoardChanged().notify_all();
}

void OnBoardReset(uint32_t ulBoard, int64_t llDue) {
    UnitReset& rBoard = g_aBoardResets[ulBoard];
    if (!rBoard.bResetting) return;
    rBoard.bResetting = false;
    rBoard.llUpAt = llDue;
    TraceBoardEvent(llDue, "reset-done", std::string("kind=") + KindName(rBoard.eKind));
    RestartSysdevice(ulBoard, llDue);
    if (ulBoard == kChannelBoard) {
        // A channel reset since the board's goes on by its own timer.
        for (uint32_t i = 0; i < kChannels; i++) {
            UnitReset& r = g_aChannelResets[i];
            if (!r.bResetting || !r.bBoardWide) continue;
            r.bResetting = false;
            r.llUpAt = llDue;
            RestartChannel(ulBoard, i, llDue);
        }
    }
    BoardChanged().notify_all();
}

// Wait, holding the board lock through lk, until the firmware of the unit
// whose reset is r is up again by the deadline: kOk, kErrResetTimeout or
// kErrAborted (bCut, or power-off).
template <typename TCut>
uint32_t AwaitFirmware(BoardLock& lk, const UnitReset& r, int64_t llDeadline, TCut bCut) {
    uint32_t ulStatus = WaitOnBoard(lk, llDeadline, [&r, llDeadline] { return !r.bResetting && r.llUpAt <= llDeadline; },
                                    bCut);
    return ulStatus == kErrTimeoutInternal ? kErrResetTimeout : ulStatus;
}

// xSysdeviceReset and xSysdeviceBootstart.
uint32_t ResetThroughSysdevice(Handle hSysdevice, ResetKind eKind, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(hSysdevice, HandleKind::kSysdevice, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    if (tInfo.ulBoard >= kBoards) return kErrInvalidHandle;
    int64_t llDeadline = DeadlineAfter(ulTimeout);
    Advance();
    StartBoardReset(tInfo.ulBoard, eKind, BoardNow(), false);
    return AwaitFirmware(lk, g_aBoardResets[tInfo.ulBoard], llDeadline, WaitCut(hSysdevice, HandleKind::kSysdevice));
}

}  // namespace

int64_t StartChannelReset(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt, bool bInvalidateHandles) {
    if (!ChannelExists(ulBoard, ulChannel)) return llAt;
    TraceBoardEvent(llAt, "reset",
                    ResetDetail(ResetKind::kChannel, bInvalidateHandles) + " channel=" + std::to_string(ulChannel));
    int64_t llUp = llAt + BoardSettings().llResetUs;
    HaltChannelUntil(ulBoard, ulChannel, llAt, llUp, ResetKind::kChannel, bInvalidateHandles);
    ArmTimer(TimerKind::kChannelReset, ulChannel, llUp);
    BoardChanged().notify_all();
    return llUp;
}

int64_t StartBoardReset(uint32_t ulBoard, ResetKind eKind, int64_t llAt, bool bInvalidateHandles) {
    const BoardIdentity* ptBoard = FindBoardIdentity(ulBoard);
    if (ptBoard == nullptr || ulBoard >= kBoards) return llAt;
    if (eKind == ResetKind::kChannel) eKind = ResetKind::kSystem;
    TraceBoardEvent(llAt, "reset", ResetDetail(eKind, bInvalidateHandles));
    int64_t llUp = llAt + BoardSettings().llResetUs;
    g_aullSysdevResets[ulBoard]++;
    if (bInvalidateHandles) InvalidateHandles(HandleKind::kSysdevice, ulBoard, 0);
    UnitReset& r = g_aBoardResets[ulBoard];
    r.bResetting = true;
    r.eKind = eKind;
    r.llUpAt = llUp;
    HaltSysdevice(ulBoard, llAt);
    for (uint32_t i = 0; i < ptBoard->ulChannelCount; i++) {
        if (!ChannelExists(ulBoard, i)) continue;
        // The board's reset supersedes a channel reset in progress.
        ArmTimer(TimerKind::kChannelReset, i, kNever);
        HaltChannelUntil(ulBoard, i, llAt, llUp, eKind, bInvalidateHandles);
    }
    ArmTimer(TimerKind::kBoardReset, ulBoard, llUp);
    BoardChanged().notify_all();
    return llUp;
}

bool ChannelResetting(uint32_t ulBoard, uint32_t ulChannel) {
    return ChannelExists(ulBoard, ulChannel) && g_aChannelResets[ulChannel].bResetting;
}

uint64_t ResetCount(uint32_t ulBoard, uint32_t ulChannel) {
    if (ulChannel == kSysdeviceUnit) return ulBoard < kBoards ? g_aullSysdevResets[ulBoard] : 0;
    return ChannelExists(ulBoard, ulChannel) ? g_aullChannelResets[ulChannel] : 0;
}

WaitCut::WaitCut(Handle h, HandleKind eKind) : m_h(h), m_eKind(eKind) {
    HandleInfo tInfo{};
    if (FindHandle(h, eKind, &tInfo)) {
        m_ulBoard = tInfo.ulBoard;
        m_ulUnit = eKind == HandleKind::kChannel ? tInfo.ulChannel : kSysdeviceUnit;
    }
    m_ullResets = ResetCount(m_ulBoard, m_ulUnit);
}

bool WaitCut::operator()() const {
    return HandleClosing(m_h, m_eKind) || ResetSince();
}

bool WaitCut::ResetSince() const {
    return ResetCount(m_ulBoard, m_ulUnit) != m_ullResets;
}

void ResetResetModel() {
    SetTimerHandler(TimerKind::kChannelReset, OnChannelReset);
    SetTimerHandler(TimerKind::kBoardReset, OnBoardReset);
    for (UnitReset& r : g_aChannelResets) r = UnitReset{};
    for (UnitReset& r : g_aBoardResets) r = UnitReset{};
}

uint32_t xChannelReset(Handle hChannel, uint32_t ulMode, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(hChannel, HandleKind::kChannel, &tInfo);
    if (ulStatus != kOk) return ulStatus;
    if (!ChannelExists(tInfo.ulBoard, tInfo.ulChannel)) return kErrInvalidHandle;
    if (ulMode != kResetModeSystem && ulMode != kResetModeChannel) return kErrChannelCommand;
    int64_t llDeadline = DeadlineAfter(ulTimeout);
    Advance();
    if (ulMode == kResetModeSystem) {
        StartBoardReset(tInfo.ulBoard, ResetKind::kSystem, BoardNow(), false);
        return AwaitFirmware(lk, g_aBoardResets[tInfo.ulBoard], llDeadline, WaitCut(hChannel, HandleKind::kChannel));
    }
    StartChannelReset(tInfo.ulBoard, tInfo.ulChannel, BoardNow(), false);
    return AwaitFirmware(lk, g_aChannelResets[tInfo.ulChannel], llDeadline, WaitCut(hChannel, HandleKind::kChannel));
}

uint32_t xSysdeviceReset(Handle hSysdevice, uint32_t ulTimeout) {
    return ResetThroughSysdevice(hSysdevice, ResetKind::kSystem, ulTimeout);
}

uint32_t xSysdeviceBootstart(Handle hSysdevice, uint32_t ulTimeout) {
    return ResetThroughSysdevice(hSysdevice, ResetKind::kBootstart, ulTimeout);
}

// The board is named like at an open (its name or its alias); the third
// parameter is reserved and not read.
uint32_t xDriverRestartDevice(Handle hDriver, const char* szBoard, void* pvReserved) {
    (void)pvReserved;
    BoardLock lk(BoardMutex());
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (szBoard == nullptr) return kErrInvalidParameter;
    int iBoard = FindBoard(szBoard);
    if (iBoard < 0 || static_cast<uint32_t>(iBoard) >= kBoards) return kErrUnknownBoard;
    uint32_t ulBoard = static_cast<uint32_t>(iBoard);
    int64_t llDeadline = DeadlineAfter(kRestartWaitMs);
    Advance();
    StartBoardReset(ulBoard, ResetKind::kRestart, BoardNow(), false);
    // Cut by the close of the driver handle or a further reset of the board.
    uint64_t ullResets = ResetCount(ulBoard, kSysdeviceUnit);
    auto bCut = [hDriver, ulBoard, ullResets] {
        return !FindHandle(hDriver, HandleKind::kDriver, nullptr) || ResetCount(ulBoard, kSysdeviceUnit) != ullResets;
    };
    return AwaitFirmware(lk, g_aBoardResets[ulBoard], llDeadline, bCut);
}

}  // namespace sim
