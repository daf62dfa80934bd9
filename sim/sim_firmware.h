// The board's firmware in time: one lock over the whole board model, one
// clock, a fixed set of named timers and the firmware thread that runs them.
//
// Time is the board's own: microseconds since power-on (morZInitDriver).
// Everything that the board does by itself is a timer that falls due at a
// board time (the bus cycle, the end of the start-up, the host watchdog, a
// mailbox answer). Whoever takes the board lock first brings the model up
// to the present (Advance): the firmware thread when a timer falls due, or
// a host call that arrives before the thread has run. So what a host call
// sees depends only on the board clock and the host's own calls, never on
// when the firmware thread happened to be scheduled.
//
// The firmware thread also delivers the notifications (sim_notify.cpp) and
// writes the board's own trace lines. Power-off (morZDeinitDriver) stops it
// and wakes every call that waits on the board.
#pragma once

#include "sim_abi.h"
#include "sim_status.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// ---- settings ---------------------------------------------------------------
// Read from the simulator's environment at every power-on; a malformed value
// is reported once on standard error and the default is kept.
enum class IoMode : uint32_t { kHandshake = 0, kDeviceControlled = 1 };

struct Settings {
    int64_t llCycleUs = 4000;            // MORZ_SIM_CYCLE_US: bus cycle period
    int64_t llStartupUs = 10000;         // MORZ_SIM_STARTUP_US: bus on -> running
    bool bAutoStart = true;              // MORZ_SIM_AUTOSTART: bus starts at power-on
    uint32_t ulWatchdogMs = 1000;        // MORZ_SIM_WATCHDOG_MS: host watchdog, 0 off
    int64_t llMailboxLatencyUs = 500;    // MORZ_SIM_MBX_LATENCY_US: channel answer latency
    uint32_t ulMailboxDepth = 16;        // MORZ_SIM_MBX_DEPTH: firmware's queue of answers
    int64_t llSysdevLatencyUs = 0;       // MORZ_SIM_SYSDEV_LATENCY_US: system device answer
    IoMode eIoMode = IoMode::kHandshake; // MORZ_SIM_IO_MODE: handshake | device
    int64_t llResetUs = 100000;          // MORZ_SIM_RESET_US: a reset until the firmware is up again
};

// The settings of the current power-on. Caller holds the board lock.
const Settings& BoardSettings();

// ---- the lock, the clock, the waits ----------------------------------------
constexpr int64_t kNever = INT64_MAX;

// The one lock of the board model and the condition that every change of
// the board signals.
std::mutex& BoardMutex();
std::condition_variable& BoardChanged();
using BoardLock = std::unique_lock<std::mutex>;

// Microseconds since power-on.
int64_t BoardNow();

// Sleep, holding the board lock through lk, until board time llWake
// (kNever: until woken) or until the board changes. Caller holds the lock.
void SleepUntilBoardTime(BoardLock& lk, int64_t llWake);

// The test clock behind the board's one clock, for the board's own tests:
// with it on (before morZInitDriver), board time stands still from power-on
// and moves only when a test advances it; every timer due by then runs,
// in order, before AdvanceTestClock returns, and every sleeper is woken.
void UseTestClock(bool bOn);
void AdvanceTestClock(int64_t llUs);

// Bring the model up to the present: run every timer due by now, in order
// of their due times. Caller holds the board lock.
void Advance();

// Generation of the current power-on; changes at every power-off. A call
// that waited across a power-off ends with kErrAborted.
uint64_t BoardGeneration();

// The deadline of a call with this timeout (ms) that begins now.
int64_t DeadlineAfter(uint32_t ulTimeoutMs);

// Wait, holding the board lock through lk, until bReady() holds, the
// deadline passes or the wait is aborted. Each round checks the power-off
// (and CutBeforeReady, below), then bReady(), then bAborted() (a handle closed or being closed): a call
// whose state is there while a close runs (one made by a callback that the
// close lets finish) goes on as before; one that would wait ends. Returns
// kOk, kErrAborted or kErrTimeoutInternal (the caller names its own timeout
// status). A bReady that depends on when something happened compares that
// board time with the deadline, so that a late wake-up cannot turn a
// timeout into a success.
constexpr uint32_t kErrTimeoutInternal = 0xFFFFFFFF;
template <typename TReady, typename TAborted>
uint32_t WaitOnBoard(BoardLock& lk, int64_t llDeadline, TReady bReady, TAborted bAborted);

// Counts a call in WaitOnBoard for as long as it waits there, with the
// board lock held at both ends; WaitingCalls() takes the lock and tells how
// many wait now (a test waits for "the other call is waiting" with it).
class WaitingCall {
public:
    WaitingCall();
    ~WaitingCall();
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
};
int WaitingCalls();

// An end condition that also cuts a wait before bReady() is asked, as the
// power-off does (a reset of what the call waits on: whatever state the
// board reaches afterwards is not the one the call waited for). None by
// default; sim_reset.h overloads it for its WaitCut.
template <typename TAborted>
bool CutBeforeReady(const TAborted&) {
    return false;
}

// ---- timers -------------------------------------------------------------------
// One timer per kind and unit (a channel, or a board's system device).
// kChannelReset is a channel's, kBoardReset a board's (sim_reset.h).
// kBusRecover ends a dropped bus; kFault fires the injected faults that
// happen at a board time (unit 0).
enum class TimerKind : uint32_t {
    kBusCycle,
    kStartup,
    kWatchdog,
    kChannelMailbox,
    kSysdevMailbox,
    kChannelReset,
    kBoardReset,
    kBusRecover,
    kFault,
    kCount
};
constexpr uint32_t kTimerUnits = 2;

// Handler of a timer kind: called with the board lock held, with the unit
// and the board time at which the timer fell due.
using TimerHandler = void (*)(uint32_t ulUnit, int64_t llDue);
void SetTimerHandler(TimerKind eKind, TimerHandler pfn);

// Arm (or re-arm) a timer to fall due at llDue; kNever disarms it.
void ArmTimer(TimerKind eKind, uint32_t ulUnit, int64_t llDue);

// ---- the firmware's own trace lines ------------------------------------------
// A board event at board time llAt: "board <event> <detail>", in the name of
// the firmware's thread. Caller holds the board lock. The line waits in a
// bounded queue (65536 lines; beyond it lines are counted as lost and the
// count is written as "board trace-lost lines=N") until the firmware thread
// or the next entry call to return writes it: a firmware thread that is
// inside a callback keeps no line from the trace.
void TraceBoardEvent(int64_t llAt, const char* szEvent, const std::string& zDetail);

// Write the board lines queued so far, in order, holding no board lock.
// Called by the firmware thread and by every entry as it returns.
void WriteBoardLines();

// ---- power --------------------------------------------------------------------
// Power-on: read the settings, reset the board's parts, start the firmware
// thread. Power-off: stop the thread (delivering nothing more), wake every
// waiting call. Neither may be called on the firmware thread.
void PowerOn();
void PowerOff();

// True on the firmware thread (inside a notification callback, say).
bool OnFirmwareThread();

// The lateness of the bus cycles the firmware thread ran since the last
// call (microseconds past their due time), for the simulator's benchmark.
std::vector<int64_t> TakeCycleLateness();

// Board time of the first armed timer; kNever when none is armed. Caller
// holds the board lock.
int64_t NextTimerDue();

// The same, leaving out every timer of one kind (the bus cycles of the
// other channels, which change nothing of a channel's own).
int64_t NextTimerDueExcept(TimerKind eKind);

// ---- template definition ----------------------------------------------------

template <typename TReady, typename TAborted>
uint32_t WaitOnBoard(BoardLock& lk, int64_t llDeadline, TReady bReady, TAborted bAborted) {
    WaitingCall tWaiting;
    uint64_t ullGeneration = BoardGeneration();
    for (;;) {
        Advance();
        if (BoardGeneration() != ullGeneration || CutBeforeReady(bAborted)) return kErrAborted;
        if (bReady()) return kOk;
        if (bAborted()) return kErrAborted;
        int64_t llNow = BoardNow();
        if (llNow >= llDeadline) return kErrTimeoutInternal;
        int64_t llWake = NextTimerDue();
        if (llWake > llDeadline) llWake = llDeadline;
        SleepUntilBoardTime(lk, llWake);
    }
}

}  // namespace sim
