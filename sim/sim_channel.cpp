// A communication channel: information record, channel mailbox, I/O data
// images and the bus, control and status blocks, host and bus state.
//
// Each channel of the board has a state record, timers and a mailbox of its
// own; both channels of "morZ0" run. The firmware of each, in board time:
//   - the communication state: stopped, starting (the start-up time after
//     the bus is switched on), running, or error (the host watchdog
//     expired, or the bus dropped, an injected fault that recovers by a
//     timer). Every change goes through Enter(), which traces it. By
//     default the firmware switches the bus on by itself at power-on.
//   - the bus cycle: while running, every cycle exchanges the I/O images
//     with the peer on the bus. The peer answers the outputs it received in
//     one cycle with the same bytes in the inputs of the next cycle, and
//     writes its own data (its cycle count and a ramp) into the last 16
//     bytes of the input image, which the host's echo never covers.
//   - the host watchdog: while the communication runs (data can flow) and
//     the host has declared itself ready, every data exchange of the host
//     re-triggers it; when the watchdog time passes without one, the
//     communication stops with the watchdog error until the host declares
//     itself ready again. It starts counting when the communication starts
//     running (the timers of each state: see "transitions" below).
//   - notifications: in handshake mode the I/O notifications follow the
//     host's exchanges (a write: output data taken and the sync event; a
//     read that hands over data of a newer bus cycle: new input data); in
//     device-controlled mode all three come with every bus cycle.
//   - the mailbox (sim_mailbox.h): the firmware answers every request as an
//     unknown command after the answer latency.
//   - resets (sim_reset.h): the firmware stops, and comes up again in its
//     power-on state.
//   - the host watchdog time: MORZ_SIM_WATCHDOG_MS at power-on and after a
//     reset; the host reads and sets it, and triggers the watchdog, with
//     xChannelWatchdog.
#include "sim_board.h"
#include "sim_files.h"
#include "sim_firmware.h"
#include "sim_mailbox.h"
#include "sim_model.h"
#include "sim_reset.h"
#include "sim_services.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace {

// The channels of the first board.
constexpr uint32_t kBoardIndex = 0;
constexpr uint32_t kChannels = kTimerUnits;   // state records of the board's channels

// Driver commands (the driver's own constant values).
constexpr uint32_t kHostStateNotReady = 0;
constexpr uint32_t kHostStateReady = 1;
constexpr uint32_t kHostStateRead = 2;
constexpr uint32_t kBusStateOff = 0;
constexpr uint32_t kBusStateOn = 1;
constexpr uint32_t kBusStateRead = 2;
constexpr uint32_t kBlockRead = 1;
constexpr uint32_t kBlockWrite = 2;
constexpr uint32_t kWatchdogTrigger = 0;     // xChannelWatchdog: trigger the watchdog
constexpr uint32_t kWatchdogSet = 1;         // set its time (ms) from *pulValue
constexpr uint32_t kWatchdogRead = 2;        // read its time (ms) into *pulValue
constexpr uint32_t kWatchdogMaxMs = 65535;   // the common status block holds it in 16 bits

// Notification numbers of the channel events.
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

// The common status block: 64 bytes.
struct CommonStatus {
    uint32_t ulCommCos;        // communication change-of-state flags
    uint32_t ulCommState;      // kCommState*
    uint32_t ulCommError;      // 0, or the error that stopped the communication
    uint16_t usVersion;
    uint16_t usWatchdogTime;   // host watchdog, ms; 0: off
    uint32_t ulIoMode;         // 0 handshake, 1 device-controlled
    uint32_t ulHostWatchdog;   // host exchanges seen by the watchdog
    uint32_t ulBusCycles;      // bus cycles since power-on
    uint32_t ulSyncErrors;     // sync events left unanswered
    uint32_t ulCycleTimeUs;    // bus cycle period
    uint32_t ulErrorCount;     // communication errors since power-on
    uint8_t abReserved40[24];
};

// The extended status block: 432 bytes.
struct ExtendedStatus {
    uint32_t ulOutputUpdates;  // host output images taken by the firmware
    uint32_t ulInputSize;      // bytes of the input image
    uint32_t ulOutputSize;     // bytes of the output image
    uint32_t ulInputReads;     // host reads of the input image
    uint32_t ulLostNotifications;  // notifications dropped from the driver's full queue
    uint8_t abReserved20[412];
};
#pragma pack(pop)
static_assert(sizeof(ChannelInfo) == 164, "channel information record");
static_assert(offsetof(ChannelInfo, azFwName) == 49, "layout");
static_assert(offsetof(ChannelInfo, ulMailboxSize) == 132, "layout");
static_assert(sizeof(CommonStatus) == 64, "common status block");
static_assert(offsetof(CommonStatus, ulBusCycles) == 24, "layout");
static_assert(sizeof(ExtendedStatus) == 432, "extended status block");

// Sizes of the I/O images of area 0 and of the control block.
constexpr uint32_t kIoImageSize = kChannelIoImageSize;
constexpr uint32_t kPeerDataOffset = kIoImageSize - 16;  // the peer's own input data
constexpr uint32_t kControlBlockSize = 8;

// Flags of the application change-of-state word (control block, bytes 0-3).
constexpr uint32_t kAppCosReady = 0x00000001;

// Flags of the communication change-of-state word (common status block).
constexpr uint32_t kCommCosReady = 0x00000001;
constexpr uint32_t kCommCosRun = 0x00000002;
constexpr uint32_t kCommCosBusOn = 0x00000004;
constexpr uint32_t kCommCosConfigLocked = 0x00000008;
constexpr uint32_t kCommCosError = 0x00000010;
constexpr uint32_t kCommCosAppReadySeen = 0x00000080;

// Communication states as the common status block shows them.
constexpr uint32_t kCommStateOffline = 1;
constexpr uint32_t kCommStateStop = 2;
constexpr uint32_t kCommStateIdle = 3;
constexpr uint32_t kCommStateOperate = 4;

enum class Comm { kStopped, kStarting, kRunning, kError };

const char* CommName(Comm e) {
    switch (e) {
        case Comm::kStopped: return "stopped";
        case Comm::kStarting: return "starting";
        case Comm::kRunning: return "running";
        case Comm::kError: return "error";
    }
    return "?";
}

struct ChannelState {
    uint32_t ulChannel = 0;
    bool bModelled = false;               // the board has this channel
    Comm eComm = Comm::kStopped;
    int64_t llCommSince = 0;              // board time of the last state change
    uint32_t ulCommError = 0;
    uint32_t ulStatusError = 0;           // an error code shown while the state has none (status-error)
    bool bBusOn = false;                  // the bus is switched on (by the firmware or the host)
    uint8_t abControl[kControlBlockSize] = {};
    std::vector<uint8_t> abOutput = std::vector<uint8_t>(kIoImageSize);
    std::vector<uint8_t> abInput = std::vector<uint8_t>(kIoImageSize);
    std::vector<uint8_t> abPeerRx = std::vector<uint8_t>(kIoImageSize);  // outputs the peer got last cycle
    bool bNewInput = false;               // a bus cycle since the host's last read
    uint32_t ulEchoCycles = 0;            // cycles until the peer's echo equals the outputs
    uint32_t ulBusCycles = 0;
    uint32_t ulHostWatchdog = 0;
    uint32_t ulErrorCount = 0;
    uint32_t ulOutputUpdates = 0;
    uint32_t ulInputReads = 0;
    uint32_t ulWatchdogMs = 0;            // host watchdog time; 0: off
    uint32_t ulOpenCount = 0;             // the driver's: kept across a reset
    Mailbox tMailbox;
};

ChannelState g_aChannels[kChannels];

uint32_t ReadU32(const uint8_t* pb) {
    uint32_t ul;
    std::memcpy(&ul, pb, sizeof(ul));
    return ul;
}

void WriteU32(uint8_t* pb, uint32_t ul) {
    std::memcpy(pb, &ul, sizeof(ul));
}

bool HostReady(const ChannelState& c) {
    return (ReadU32(c.abControl) & kAppCosReady) != 0;
}

std::string ChannelDetail(const ChannelState& c) {
    return "channel=" + std::to_string(c.ulChannel);
}

// ---- transitions ------------------------------------------------------------
//
// The timers of a channel belong to its communication states. Entering a
// state arms the timers that run in it, leaving a state disarms the others,
// all in Enter() from this one table:
//
//   state     start-up timer        bus cycle timer        host watchdog
//   stopped   -                     -                      -
//   starting  armed: start-up time  -                      -
//   running   -                     armed: one cycle       armed when the host is ready
//                                   (the first cycle runs  and the time is not 0;
//                                   on entry)              re-armed by each exchange
//   error     -                     -                      -
//
// The watchdog runs only while data can flow (running): no call of the
// host can exchange data while the bus is stopped or starting, so none
// could keep it from expiring then.
struct StateTimers {
    bool bStartup;
    bool bBusCycle;
    bool bWatchdog;
};

StateTimers TimersOf(Comm e) {
    switch (e) {
        case Comm::kStopped: return {false, false, false};
        case Comm::kStarting: return {true, false, false};
        case Comm::kRunning: return {false, true, true};
        case Comm::kError: return {false, false, false};
    }
    return {false, false, false};
}

// The watchdog counts its time afresh from llAt, in a state that runs it,
// while the host is ready and the time is not 0; otherwise it is disarmed.
void RestartWatchdog(ChannelState& c, int64_t llAt) {
    uint32_t ulMs = c.ulWatchdogMs;
    bool bArmed = TimersOf(c.eComm).bWatchdog && HostReady(c) && ulMs != 0;
    ArmTimer(TimerKind::kWatchdog, c.ulChannel, bArmed ? llAt + int64_t{ulMs} * 1000 : kNever);
}

void Enter(ChannelState& c, int64_t llAt, Comm eNew, uint32_t ulError) {
    if (c.eComm == eNew && c.ulCommError == ulError) return;
    std::string zDetail = ChannelDetail(c) + " from=" + CommName(c.eComm) + " to=" + CommName(eNew);
    if (ulError != 0) zDetail += " error=" + std::to_string(ulError);
    bool bSameState = c.eComm == eNew;
    c.eComm = eNew;
    c.llCommSince = llAt;
    c.ulCommError = ulError;
    if (!bSameState) {
        StateTimers t = TimersOf(eNew);
        ArmTimer(TimerKind::kStartup, c.ulChannel, t.bStartup ? llAt + BoardSettings().llStartupUs : kNever);
        ArmTimer(TimerKind::kBusCycle, c.ulChannel, t.bBusCycle ? llAt + BoardSettings().llCycleUs : kNever);
        RestartWatchdog(c, llAt);
    }
    TraceBoardEvent(llAt, "state", zDetail);
    BoardChanged().notify_all();
}

void BusCycles(ChannelState& c, int64_t llAt, uint64_t ullCycles);

// The bus is switched on: the start-up begins, or goes on (once the
// firmware is up, during a reset).
void StartBus(ChannelState& c, int64_t llAt) {
    c.bBusOn = true;
    if (c.eComm != Comm::kStopped || ChannelResetting(kBoardIndex, c.ulChannel)) return;
    Enter(c, llAt, Comm::kStarting, 0);
}

void StopBus(ChannelState& c, int64_t llAt) {
    c.bBusOn = false;
    if (c.eComm != Comm::kError) Enter(c, llAt, Comm::kStopped, 0);
}

void Fail(ChannelState& c, int64_t llAt, uint32_t ulError) {
    c.ulErrorCount++;
    Enter(c, llAt, Comm::kError, ulError);
}

// The end of an error: stopped, and the start-up again if the bus is on.
void LeaveError(ChannelState& c, int64_t llAt) {
    Enter(c, llAt, Comm::kStopped, 0);
    if (c.bBusOn) {
        c.bBusOn = false;
        StartBus(c, llAt);
    }
}

// The host declares itself ready or not ready (host state, or the flag in
// the control block). Ready again ends a watchdog error.
void SetHostReady(ChannelState& c, int64_t llAt, bool bReady) {
    uint32_t ulCos = ReadU32(c.abControl);
    ulCos = bReady ? (ulCos | kAppCosReady) : (ulCos & ~kAppCosReady);
    WriteU32(c.abControl, ulCos);
    TraceBoardEvent(llAt, bReady ? "host-ready" : "host-not-ready", ChannelDetail(c));
    if (bReady && c.eComm == Comm::kError && c.ulCommError == kCommErrorWatchdog) LeaveError(c, llAt);
    RestartWatchdog(c, llAt);
}

// A data exchange of the host: the watchdog sees it.
void HostExchange(ChannelState& c, int64_t llAt) {
    c.ulHostWatchdog++;
    RestartWatchdog(c, llAt);
}

// ---- timers -------------------------------------------------------------------

void OnStartup(uint32_t ulUnit, int64_t llDue) {
    ChannelState& c = g_aChannels[ulUnit];
    if (c.eComm != Comm::kStarting) return;
    Enter(c, llDue, Comm::kRunning, 0);
    // Data flows from the first cycle, at once.
    BusCycles(c, llDue, 1);
}

void OnBusCycle(uint32_t ulUnit, int64_t llDue) {
    ChannelState& c = g_aChannels[ulUnit];
    if (c.eComm != Comm::kRunning) return;
    // A late firmware runs every cycle it missed up to now, but none past
    // the next other timer (which may stop the bus; the other channels'
    // cycles do not). In device-controlled mode every cycle raises its own
    // notifications at its own board time, in order with the other
    // channel's: each cycle is its own timer.
    int64_t llPeriod = BoardSettings().llCycleUs;
    int64_t llUntil = std::min(BoardNow(), NextTimerDueExcept(TimerKind::kBusCycle));
    uint64_t ullCycles = 1;
    bool bEachCycle = BoardSettings().eIoMode == IoMode::kDeviceControlled;
    if (llUntil > llDue && !bEachCycle) ullCycles += static_cast<uint64_t>((llUntil - llDue) / llPeriod);
    int64_t llLast = llDue + static_cast<int64_t>(ullCycles - 1) * llPeriod;
    BusCycles(c, llLast, ullCycles);
    ArmTimer(TimerKind::kBusCycle, c.ulChannel, llLast + llPeriod);
}

// The host watchdog runs out: the communication stops with its error.
void ExpireWatchdog(ChannelState& c, int64_t llAt) {
    TraceBoardEvent(llAt, "watchdog-expired", ChannelDetail(c));
    Fail(c, llAt, kCommErrorWatchdog);
}

// The watchdog guards the data exchange: it is armed only while data can
// flow (TimersOf), and counts afresh from the moment data flows.
void OnWatchdog(uint32_t ulUnit, int64_t llDue) {
    ChannelState& c = g_aChannels[ulUnit];
    if (!HostReady(c) || !TimersOf(c.eComm).bWatchdog) return;
    ExpireWatchdog(c, llDue);
}

// A dropped bus comes back: the communication starts up again.
void OnBusRecover(uint32_t ulUnit, int64_t llDue) {
    ChannelState& c = g_aChannels[ulUnit];
    if (c.eComm == Comm::kError && c.ulCommError == kCommErrorBusDrop) LeaveError(c, llDue);
}

void OnMailbox(uint32_t ulUnit, int64_t llDue) {
    MailboxTimer(g_aChannels[ulUnit].tMailbox, llDue);
}

// One exchange with the peer, the last of ullCycles cycles (those before it
// changed nothing but the counts: the host made no call in between).
void OneCycle(ChannelState& c) {
    // Once the echo has caught up with the outputs, a cycle copies nothing.
    if (c.ulEchoCycles > 0) {
        std::memcpy(c.abInput.data(), c.abPeerRx.data(), kPeerDataOffset);
        std::memcpy(c.abPeerRx.data(), c.abOutput.data(), kIoImageSize);
        c.ulEchoCycles--;
    }
    uint8_t* pbPeer = c.abInput.data() + kPeerDataOffset;
    WriteU32(pbPeer, c.ulBusCycles);
    WriteU32(pbPeer + 4, c.ulBusCycles % 1000);   // a ramp: the peer's measured value
}

void BusCycles(ChannelState& c, int64_t llAt, uint64_t ullCycles) {
    // Two cycles carry the outputs all the way back; more change only counts.
    uint64_t ullSkipped = ullCycles > 2 ? ullCycles - 2 : 0;
    c.ulBusCycles += static_cast<uint32_t>(ullSkipped);
    for (uint64_t i = ullSkipped; i < ullCycles; i++) {
        c.ulBusCycles++;
        OneCycle(c);
    }
    ServicesBusCycle(c.ulChannel, llAt);
    c.bNewInput = true;
    if (BoardSettings().eIoMode == IoMode::kDeviceControlled) {
        RaiseChannelEvent(llAt, kBoardIndex, c.ulChannel, kNotifyPd0In);
        RaiseChannelEvent(llAt, kBoardIndex, c.ulChannel, kNotifyPd0Out);
        RaiseChannelEvent(llAt, kBoardIndex, c.ulChannel, kNotifySync);
    }
}

MailboxPacket AnswerRequest(uint32_t, const MailboxPacket& tRequest) {
    // The channel's application offers no mailbox services: every request
    // is answered, but as an unknown command, without data.
    MailboxPacket tConf = ConfirmationOf(tRequest);
    tConf.tHeader.ulSta = kStaUnknownCommand;
    return tConf;
}

// ---- blocks ---------------------------------------------------------------------

// The error the channel shows: its state's, else an injected status error.
uint32_t ChannelError(const ChannelState& c) {
    return c.ulCommError != 0 ? c.ulCommError : c.ulStatusError;
}

CommonStatus BuildCommonStatus(const ChannelState& c) {
    CommonStatus t{};
    t.ulCommCos = kCommCosReady | kCommCosRun;
    // A firmware in a reset is neither ready nor running.
    if (ChannelResetting(kBoardIndex, c.ulChannel)) t.ulCommCos = 0;
    if (c.eComm == Comm::kStarting || c.eComm == Comm::kRunning) t.ulCommCos |= kCommCosBusOn;
    if (c.eComm == Comm::kError) t.ulCommCos |= kCommCosError;
    if (HostReady(c)) t.ulCommCos |= kCommCosAppReadySeen;
    if (ChannelConfigLocked(c.ulChannel)) t.ulCommCos |= kCommCosConfigLocked;
    switch (c.eComm) {
        case Comm::kStopped: t.ulCommState = kCommStateStop; break;
        case Comm::kStarting: t.ulCommState = kCommStateIdle; break;
        case Comm::kRunning: t.ulCommState = kCommStateOperate; break;
        case Comm::kError: t.ulCommState = kCommStateOffline; break;
    }
    if (c.ulStatusError != 0) t.ulCommCos |= kCommCosError;
    const Settings& tSettings = BoardSettings();
    t.ulCommError = ChannelError(c);
    t.usVersion = 1;
    t.usWatchdogTime = static_cast<uint16_t>(c.ulWatchdogMs);
    t.ulIoMode = static_cast<uint32_t>(tSettings.eIoMode);
    t.ulHostWatchdog = c.ulHostWatchdog;
    t.ulBusCycles = c.ulBusCycles;
    t.ulSyncErrors = MissedSyncs(kBoardIndex, c.ulChannel);
    t.ulCycleTimeUs = static_cast<uint32_t>(tSettings.llCycleUs);
    t.ulErrorCount = c.ulErrorCount;
    return t;
}

ExtendedStatus BuildExtendedStatus(const ChannelState& c) {
    ExtendedStatus t{};
    t.ulOutputUpdates = c.ulOutputUpdates;
    t.ulInputSize = kIoImageSize;
    t.ulOutputSize = kIoImageSize;
    t.ulInputReads = c.ulInputReads;
    t.ulLostNotifications = LostNotifications(kBoardIndex, c.ulChannel);
    return t;
}

// ---- checks ---------------------------------------------------------------------

// The channel of an open channel handle: kOk, kErrNotInitialized,
// kErrInvalidHandle or kErrHandleReset (unless bForClose: a handle that a
// reset invalidated can still be closed). Caller holds the board lock.
uint32_t FindChannel(Handle h, ChannelState** ppc, bool bForClose = false) {
    HandleInfo tInfo{};
    uint32_t ulStatus = CheckHandle(h, HandleKind::kChannel, &tInfo);
    if (ulStatus == kErrHandleReset && bForClose) ulStatus = kOk;
    if (ulStatus != kOk) return ulStatus;
    if (tInfo.ulBoard != kBoardIndex || tInfo.ulChannel >= kChannels || !g_aChannels[tInfo.ulChannel].bModelled) {
        return kErrInvalidHandle;
    }
    *ppc = &g_aChannels[tInfo.ulChannel];
    return kOk;
}

// True when [ulOffset, ulOffset + ulLength) lies within ulSize bytes.
bool WithinRange(uint32_t ulOffset, uint32_t ulLength, uint32_t ulSize) {
    return uint64_t{ulOffset} + uint64_t{ulLength} <= uint64_t{ulSize};
}

// Copy n bytes; nothing at all for n == 0, where a pointer may be null.
void CopyBytes(void* pvTo, const void* pvFrom, size_t n) {
    if (n != 0) std::memcpy(pvTo, pvFrom, n);
}

// The firmware takes the host's outputs into its buffer at once; the bus
// carries them to the peer at the next cycle.
void TakeOutputs(ChannelState& c, uint32_t ulOffset, const void* pvData, uint32_t ulLength) {
    CopyBytes(c.abOutput.data() + ulOffset, pvData, ulLength);
    c.ulEchoCycles = 2;
    c.ulOutputUpdates++;
}

// A handle closed, or being closed, or a reset of its channel ends a wait
// made through it.
WaitCut ClosedCheck(Handle h) {
    return WaitCut(h, HandleKind::kChannel);
}

// Read or write a block at its bytes pbBlock of ulBlockSize; bWritable
// for the host's control block.
uint32_t AccessBlock(ChannelState& c, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                     uint8_t* pbBlock, uint32_t ulBlockSize, bool bWritable) {
    if (ulCmd != kBlockRead && ulCmd != kBlockWrite) return kErrChannelCommand;
    if (pvData == nullptr && ulLength != 0) return kErrInvalidParameter;
    if (!WithinRange(ulOffset, ulLength, ulBlockSize)) return kErrChannelBlockRange;
    if (ulCmd == kBlockRead) {
        CopyBytes(pvData, pbBlock + ulOffset, ulLength);
        return kOk;
    }
    if (!bWritable) return kErrChannelAccessDenied;
    bool bWasReady = HostReady(c);
    CopyBytes(pbBlock + ulOffset, pvData, ulLength);
    bool bReady = HostReady(c);
    if (bReady != bWasReady) {
        // The flag written through the block is the host state itself.
        SetHostReady(c, BoardNow(), bReady);
    }
    return kOk;
}

enum class Block { kControl, kCommonStatus, kExtendedStatus };

// One of the channel's blocks through its entry: the status blocks as the
// firmware shows them now.
uint32_t ChannelBlock(Handle hChannel, Block eBlock, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                      void* pvData) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    Advance();
    if (eBlock == Block::kControl) {
        return AccessBlock(*pc, ulCmd, ulOffset, ulLength, pvData, pc->abControl, kControlBlockSize, true);
    }
    if (eBlock == Block::kCommonStatus) {
        CommonStatus t = BuildCommonStatus(*pc);
        return AccessBlock(*pc, ulCmd, ulOffset, ulLength, pvData, reinterpret_cast<uint8_t*>(&t), sizeof(t), false);
    }
    ExtendedStatus t = BuildExtendedStatus(*pc);
    return AccessBlock(*pc, ulCmd, ulOffset, ulLength, pvData, reinterpret_cast<uint8_t*>(&t), sizeof(t), false);
}


// Wait, up to the call's deadline, until the communication runs; the status
// of a channel that does not get there.
uint32_t WaitRunning(BoardLock& lk, Handle h, ChannelState& c, int64_t llDeadline, uint32_t ulTimeoutStatus) {
    uint32_t ulStatus = WaitOnBoard(
        lk, llDeadline, [&] { return c.eComm == Comm::kRunning && c.llCommSince <= llDeadline; }, ClosedCheck(h));
    if (ulStatus != kErrTimeoutInternal) return ulStatus;
    if (c.eComm == Comm::kError) return c.ulCommError == kCommErrorBusDrop ? kErrChannelBusDown : kErrChannelWatchdog;
    return ulTimeoutStatus;
}

// The checks and the wait that every I/O data access passes before it
// touches an image: an open handle, area 0, a buffer, a span inside the
// image, and the communication running by the call's deadline. Holding
// the board lock through lk; *ppc is the channel on kOk.
uint32_t StartIo(BoardLock& lk, Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength,
                 const void* pvData, uint32_t ulTimeout, ChannelState** ppc) {
    uint32_t ulStatus = FindChannel(hChannel, ppc);
    if (ulStatus != kOk) return ulStatus;
    if (ulArea != 0) return kErrChannelIoArea;
    if (pvData == nullptr && ulLength != 0) return kErrInvalidParameter;
    if (!WithinRange(ulOffset, ulLength, kIoImageSize)) return kErrChannelIoRange;
    return WaitRunning(lk, hChannel, **ppc, DeadlineAfter(ulTimeout), kErrChannelNoCommunication);
}

// The firmware's part of the channel as at power-on: what the driver keeps
// (the channel, its open handles, the mailbox with its counts) and the
// communication state, which only changes through Enter(), stay.
void ClearFirmwareState(ChannelState& c) {
    ChannelState tFresh;
    tFresh.ulChannel = c.ulChannel;
    tFresh.bModelled = c.bModelled;
    tFresh.eComm = c.eComm;
    tFresh.llCommSince = c.llCommSince;
    tFresh.ulCommError = c.ulCommError;
    tFresh.ulOpenCount = c.ulOpenCount;
    tFresh.ulWatchdogMs = BoardSettings().ulWatchdogMs;
    tFresh.tMailbox = std::move(c.tMailbox);
    c = std::move(tFresh);
}

}  // namespace

void HaltChannel(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt) {
    if (ulBoard != kBoardIndex || ulChannel >= kChannels || !g_aChannels[ulChannel].bModelled) return;
    ChannelState& c = g_aChannels[ulChannel];
    Enter(c, llAt, Comm::kStopped, 0);
    HaltMailbox(c.tMailbox);
    ClearFirmwareState(c);
    ResetChannelServices(ulChannel);
    BoardChanged().notify_all();
}

void RestartChannel(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt) {
    if (ulBoard != kBoardIndex || ulChannel >= kChannels || !g_aChannels[ulChannel].bModelled) return;
    ChannelState& c = g_aChannels[ulChannel];
    ResumeMailbox(c.tMailbox, llAt);
    // The bus starts as at power-on, or as the host asked during the reset.
    if (BoardSettings().bAutoStart || c.bBusOn) StartBus(c, llAt);
    BoardChanged().notify_all();
}

Mailbox& ChannelMailbox(uint32_t ulChannel) {
    return g_aChannels[ulChannel].tMailbox;
}

void ResetChannelModel() {
    SetTimerHandler(TimerKind::kStartup, OnStartup);
    SetTimerHandler(TimerKind::kBusCycle, OnBusCycle);
    SetTimerHandler(TimerKind::kWatchdog, OnWatchdog);
    SetTimerHandler(TimerKind::kChannelMailbox, OnMailbox);
    ResetServicesModel();
    SetTimerHandler(TimerKind::kBusRecover, OnBusRecover);
    const Settings& tSettings = BoardSettings();
    for (uint32_t i = 0; i < kChannels; i++) {
        ChannelState& c = g_aChannels[i];
        c = ChannelState{};
        c.ulChannel = i;
        c.bModelled = FindChannelIdentity(kBoardIndex, i) != nullptr;
        c.ulWatchdogMs = tSettings.ulWatchdogMs;
        ResetMailbox(c.tMailbox, i, AnswerRequest, TimerKind::kChannelMailbox, tSettings.llMailboxLatencyUs,
                     tSettings.ulMailboxDepth, "channel");
        c.tMailbox.bNotify = true;
        c.tMailbox.ulBoard = kBoardIndex;
        c.tMailbox.ulChannel = i;
        // The firmware starts the bus by itself at power-on.
        if (c.bModelled && tSettings.bAutoStart) StartBus(c, 0);
    }
}

void DropChannelBus(uint32_t ulChannel, int64_t llAt, int64_t llRecoverUs) {
    if (ulChannel >= kChannels || !g_aChannels[ulChannel].bModelled) return;
    ChannelState& c = g_aChannels[ulChannel];
    if (c.eComm != Comm::kError || c.ulCommError != kCommErrorBusDrop) Fail(c, llAt, kCommErrorBusDrop);
    bool bNever = llRecoverUs == kNever || llRecoverUs > kNever - llAt;
    ArmTimer(TimerKind::kBusRecover, ulChannel, bNever ? kNever : llAt + llRecoverUs);
}

void SetChannelStatusError(uint32_t ulChannel, uint32_t ulError) {
    if (ulChannel < kChannels) g_aChannels[ulChannel].ulStatusError = ulError;
}

void ExpireChannelWatchdog(uint32_t ulChannel, int64_t llAt) {
    if (ulChannel >= kChannels) return;
    ChannelState& c = g_aChannels[ulChannel];
    if (c.eComm == Comm::kStarting || c.eComm == Comm::kRunning) ExpireWatchdog(c, llAt);
}

void DelayChannelConfirmation(uint32_t ulChannel, int64_t llAfterUs) {
    if (ulChannel < kChannels) g_aChannels[ulChannel].tMailbox.llLateUs = llAfterUs;
}

void MismatchChannelConfirmation(uint32_t ulChannel) {
    if (ulChannel < kChannels) g_aChannels[ulChannel].tMailbox.bMismatch = true;
}

uint32_t xChannelOpen(Handle hDriver, const char* szBoard, uint32_t ulChannel, Handle* phChannel) {
    uint32_t ulStatus = CheckDriverHandle(hDriver);
    if (ulStatus != kOk) return ulStatus;
    if (szBoard == nullptr || phChannel == nullptr) return kErrInvalidParameter;
    int iBoard = FindBoard(szBoard);
    if (iBoard < 0) return kErrUnknownBoard;
    if (FindChannelIdentity(static_cast<uint32_t>(iBoard), ulChannel) == nullptr) return kErrInvalidChannel;
    if (static_cast<uint32_t>(iBoard) != kBoardIndex || ulChannel >= kChannels) return kErrInvalidChannel;
    BoardLock lk(BoardMutex());
    g_aChannels[ulChannel].ulOpenCount++;
    *phChannel = OpenHandle(HandleKind::kChannel, kBoardIndex, ulChannel);
    TraceOutputHandle("hChannel", *phChannel);
    return kOk;
}

uint32_t xChannelClose(Handle hChannel) {
    ChannelState* pc = nullptr;
    {
        BoardLock lk(BoardMutex());
        uint32_t ulStatus = FindChannel(hChannel, &pc, true);
        if (ulStatus != kOk) return ulStatus;
        // Calls waiting through this handle end now, before the close waits
        // for the callbacks: one of them may be such a call.
        if (BeginCloseHandle(hChannel, HandleKind::kChannel)) BoardChanged().notify_all();
    }
    DropChannelRegistrations(hChannel);
    BoardLock lk(BoardMutex());
    if (!CloseHandle(hChannel, HandleKind::kChannel)) return DriverInitialized() ? kErrInvalidHandle : kErrNotInitialized;
    if (pc->ulOpenCount > 0) pc->ulOpenCount--;
    // Calls waiting through this handle end now.
    BoardChanged().notify_all();
    return kOk;
}

uint32_t xChannelInfo(Handle hChannel, uint32_t ulSize, void* pvInfo) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    if (pvInfo == nullptr) return kErrInvalidParameter;
    // A refused call writes nothing, as the enumeration does.
    if (ulSize < sizeof(ChannelInfo)) return kErrBufferTooSmall;
    Advance();
    ChannelInfo tInfo;
    std::memset(&tInfo, 0, sizeof(tInfo));
    // The identity part is the one the board's enumeration reports.
    static_assert(sizeof(ChannelInfo) == sizeof(ChannelInfoLayout), "one record layout");
    WriteChannelInfo(kBoardIndex, pc->ulChannel, sizeof(tInfo), &tInfo);
    tInfo.ulChannelError = ChannelError(*pc);
    tInfo.ulIoInAreaCount = 1;
    tInfo.ulIoOutAreaCount = 1;
    tInfo.ulHandshakeWidth = 8;
    tInfo.ulOpenCount = pc->ulOpenCount;
    tInfo.ulPutPacketCount = pc->tMailbox.ulPutCount;
    tInfo.ulGetPacketCount = pc->tMailbox.ulGetCount;
    tInfo.ulHostCosFlags = ReadU32(pc->abControl);
    tInfo.ulDeviceCosFlags = BuildCommonStatus(*pc).ulCommCos;
    CopyBytes(pvInfo, &tInfo, sizeof(tInfo));
    TraceOutputNumber("length", sizeof(tInfo));
    return kOk;
}

uint32_t xChannelPutPacket(Handle hChannel, void* pvPacket, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    MailboxPacket tRequest;
    ulStatus = ReadCallerPacket(pvPacket, &tRequest);
    if (ulStatus != kOk) return ulStatus;
    return PutPacket(lk, pc->tMailbox, std::move(tRequest), ulTimeout, ClosedCheck(hChannel));
}

uint32_t xChannelGetPacket(Handle hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    if (pvPacket == nullptr) return kErrInvalidParameter;
    return GetPacket(lk, pc->tMailbox, ulSize, pvPacket, ulTimeout, ClosedCheck(hChannel));
}

uint32_t xChannelIORead(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                        uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = StartIo(lk, hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout, &pc);
    if (ulStatus != kOk) return ulStatus;
    ChannelState& c = *pc;
    int64_t llNow = BoardNow();
    CopyBytes(pvData, c.abInput.data() + ulOffset, ulLength);
    c.ulInputReads++;
    HostExchange(c, llNow);
    if (BoardSettings().eIoMode == IoMode::kHandshake && c.bNewInput) {
        c.bNewInput = false;
        RaiseChannelEvent(llNow, kBoardIndex, c.ulChannel, kNotifyPd0In);
    }
    TraceOutputNumber("length", ulLength);
    return kOk;
}

uint32_t xChannelIOWrite(Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData,
                         uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = StartIo(lk, hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout, &pc);
    if (ulStatus != kOk) return ulStatus;
    ChannelState& c = *pc;
    int64_t llNow = BoardNow();
    TakeOutputs(c, ulOffset, pvData, ulLength);
    HostExchange(c, llNow);
    if (BoardSettings().eIoMode == IoMode::kHandshake) {
        RaiseChannelEvent(llNow, kBoardIndex, c.ulChannel, kNotifyPd0Out);
        RaiseChannelEvent(llNow, kBoardIndex, c.ulChannel, kNotifySync);
    }
    TraceOutputNumber("length", ulLength);
    return kOk;
}

uint32_t xChannelControlBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData) {
    return ChannelBlock(hChannel, Block::kControl, ulCmd, ulOffset, ulLength, pvData);
}

uint32_t xChannelCommonStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                   void* pvData) {
    return ChannelBlock(hChannel, Block::kCommonStatus, ulCmd, ulOffset, ulLength, pvData);
}

uint32_t xChannelExtendedStatusBlock(Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength,
                                     void* pvData) {
    return ChannelBlock(hChannel, Block::kExtendedStatus, ulCmd, ulOffset, ulLength, pvData);
}

// Setting the host state takes effect at once; the timeout is not needed.
uint32_t xChannelHostState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    Advance();
    switch (ulCmd) {
        case kHostStateNotReady:
        case kHostStateReady:
            // Setting needs no state location; none is written.
            SetHostReady(*pc, BoardNow(), ulCmd == kHostStateReady);
            return kOk;
        case kHostStateRead:
            if (pulState == nullptr) return kErrInvalidParameter;
            *pulState = HostReady(*pc) ? kHostStateReady : kHostStateNotReady;
            TraceOutputNumber("state", *pulState);
            return kOk;
        default:
            return kErrChannelCommand;
    }
}

// Bus on needs a ready host and, with a timeout, waits for the
// communication to run; with timeout 0 it only switches the bus on.
uint32_t xChannelBusState(Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    if (ulCmd != kBusStateOn && ulCmd != kBusStateOff && ulCmd != kBusStateRead) return kErrChannelCommand;
    if (pulState == nullptr) return kErrInvalidParameter;
    ChannelState& c = *pc;
    int64_t llDeadline = DeadlineAfter(ulTimeout);
    Advance();
    switch (ulCmd) {
        case kBusStateOn:
            ulStatus = WaitOnBoard(lk, llDeadline, [&c] { return HostReady(c); }, ClosedCheck(hChannel));
            if (ulStatus == kErrTimeoutInternal) return kErrChannelHostNotReady;
            if (ulStatus != kOk) return ulStatus;
            StartBus(c, BoardNow());
            if (ulTimeout != 0) {
                ulStatus = WaitRunning(lk, hChannel, c, llDeadline, kErrChannelTimeout);
                if (ulStatus != kOk) return ulStatus;
            }
            break;
        case kBusStateOff:
            StopBus(c, BoardNow());
            break;
        case kBusStateRead:
            break;
        default:
            return kErrChannelCommand;
    }
    *pulState = c.bBusOn ? kBusStateOn : kBusStateOff;
    TraceOutputNumber("state", *pulState);
    return kOk;
}

// The host watchdog: trigger it (as an I/O exchange does; *pulValue, when
// given, receives the count of the host's exchanges and triggers), set its
// time in ms from *pulValue (0 switches it off; a running watchdog counts
// the new time afresh from now), or read its time.
uint32_t xChannelWatchdog(Handle hChannel, uint32_t ulCmd, uint32_t* pulValue) {
    BoardLock lk(BoardMutex());
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(hChannel, &pc);
    if (ulStatus != kOk) return ulStatus;
    ChannelState& c = *pc;
    Advance();
    int64_t llNow = BoardNow();
    switch (ulCmd) {
        case kWatchdogTrigger:
            // Too late: only the host declaring itself ready again ends it.
            if (c.eComm == Comm::kError && c.ulCommError == kCommErrorWatchdog) return kErrChannelWatchdog;
            HostExchange(c, llNow);
            if (pulValue != nullptr) {
                *pulValue = c.ulHostWatchdog;
                TraceOutputNumber("triggers", *pulValue);
            }
            return kOk;
        case kWatchdogSet:
            if (pulValue == nullptr) return kErrInvalidParameter;
            if (*pulValue > kWatchdogMaxMs) return kErrWatchdogTimeRange;
            c.ulWatchdogMs = *pulValue;
            TraceBoardEvent(llNow, "watchdog-time", ChannelDetail(c) + " ms=" + std::to_string(c.ulWatchdogMs));
            RestartWatchdog(c, llNow);
            return kOk;
        case kWatchdogRead:
            if (pulValue == nullptr) return kErrInvalidParameter;
            *pulValue = c.ulWatchdogMs;
            TraceOutputNumber("ms", *pulValue);
            return kOk;
        default:
            return kErrChannelCommand;
    }
}

// ---- hooks for the channel's other services (sim_services.h) -------------------

uint32_t FindChannelNumber(Handle h, uint32_t* pulChannel) {
    ChannelState* pc = nullptr;
    uint32_t ulStatus = FindChannel(h, &pc);
    if (ulStatus == kOk) *pulChannel = pc->ulChannel;
    return ulStatus;
}

const uint8_t* ChannelInputs(uint32_t ulChannel) {
    return g_aChannels[ulChannel].abInput.data();
}

const uint8_t* ChannelOutputs(uint32_t ulChannel) {
    return g_aChannels[ulChannel].abOutput.data();
}

void TakeHostOutputs(uint32_t ulChannel, const uint8_t* pbImage) {
    TakeOutputs(g_aChannels[ulChannel], 0, pbImage, kIoImageSize);
}

void HostExchangeOn(uint32_t ulChannel) {
    HostExchange(g_aChannels[ulChannel], BoardNow());
}

}  // namespace sim
