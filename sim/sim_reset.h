// Resets of the board and of its communication channels.
//
// A reset makes the firmware go through its start-up again, as at
// power-on. In board time:
//   - at the reset (llAt): the firmware stops. Each channel concerned goes
//     to the stopped state (its bus off, its timers disarmed, its common
//     status block without the ready and run flags), its mailbox is emptied
//     (the request in the send mailbox, the answer in work, the queued
//     answers and the confirmation in the receive mailbox are dropped) and
//     serves no request until the firmware is up again; a board reset does
//     the same to the system device's mailbox. Every call that waits on
//     such a channel (or on the board's system device) ends at once with
//     kErrAborted.
//   - MORZ_SIM_RESET_US later: the firmware is up again. Each channel is
//     in its power-on state: I/O images, counters (the bus cycle counter
//     among them), the control block (so the host is not ready until it
//     says so again), the missed syncs and the host watchdog time
//     (MORZ_SIM_WATCHDOG_MS) as at power-on. With auto-start on (or the
//     bus switched on by the host during the reset) the bus starts up as
//     at power-on: starting, then running after MORZ_SIM_STARTUP_US.
//   - A reset that comes while one is in progress starts it again.
//
// What stays valid across a reset: the driver's objects are the host's and
// outlive the board's firmware, so a reset requested by the host keeps
// every handle open and usable, every notification registration in force
// (notifications raised by the restarted firmware reach them), and the
// driver's counts of the channel (its open handles, puts and gets). A reset
// that the board makes by itself (an injected fault; bInvalidateHandles)
// invalidates the handles of the channels it resets (for a board reset,
// also those of its system device): each call through one answers
// kErrHandleReset until the handle is closed, which succeeds; their
// registrations deliver nothing more and end with the close. Handles
// opened after such a reset are valid.
//
// Trace: "board reset kind= cause= handles=[ channel=]" at the reset and
// "board reset-done kind=[ channel=]" when the firmware is up again, with
// the channels' state lines between and after.
#pragma once

#include "sim_abi.h"
#include "sim_firmware.h"
#include "sim_handles.h"

#include <cstdint>

namespace sim {

enum class ResetKind : uint32_t {
    kChannel,     // one channel's firmware (channel init)
    kSystem,      // the whole board
    kBootstart,   // the whole board, started through its boot loader
    kRestart,     // the whole board, restarted by the driver
};

// Start a reset of one channel of a board at board time llAt (the present
// or a moment just past, as a timer's due time). bInvalidateHandles: the
// board reset by itself, and the channel's handles become invalid. Returns
// the board time at which the firmware is up again. Caller holds the board
// lock. Nothing happens (and llAt is returned) for a channel that does not
// exist.
int64_t StartChannelReset(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt, bool bInvalidateHandles);

// The same for the whole board (eKind is not kChannel): every channel and
// the system device.
int64_t StartBoardReset(uint32_t ulBoard, ResetKind eKind, int64_t llAt, bool bInvalidateHandles);

// True while a reset of that channel (or of its board) is in progress.
// Caller holds the board lock.
bool ChannelResetting(uint32_t ulBoard, uint32_t ulChannel);

// Count of resets of a channel, or of the board's system device when
// ulChannel is kSysdeviceUnit, since the library was loaded: a wait that
// sees it change was cut by a reset. Caller holds the board lock.
constexpr uint32_t kSysdeviceUnit = 0xFFFFFFFF;
uint64_t ResetCount(uint32_t ulBoard, uint32_t ulChannel);

// The end condition of a wait made through an open handle h of kind eKind
// (the bAborted of WaitOnBoard): its close has begun, or its channel (for a
// system device handle, its board) was reset after the wait began. Made
// when the wait begins, with the board lock held.
// A reset cuts the wait before its state is looked at (CutBeforeReady);
// a close only when the state is not there.
class WaitCut {
public:
    WaitCut(Handle h, HandleKind eKind);
    bool operator()() const;
    bool ResetSince() const;   // a reset since the wait began

private:
    Handle m_h;
    HandleKind m_eKind;
    uint32_t m_ulBoard = 0;
    uint32_t m_ulUnit = 0;
    uint64_t m_ullResets = 0;
};

inline bool CutBeforeReady(const WaitCut& tCut) {
    return tCut.ResetSince();
}

// Power-on state of the resets. Caller holds the board lock.
void ResetResetModel();

// ---- the parts' own steps, called by the reset with the board lock held ----
// The channel's firmware stops (HaltChannel) or is up again in its
// power-on state (RestartChannel).
void HaltChannel(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt);
void RestartChannel(uint32_t ulBoard, uint32_t ulChannel, int64_t llAt);
// The same for the system device's mailbox.
void HaltSysdevice(uint32_t ulBoard, int64_t llAt);
void RestartSysdevice(uint32_t ulBoard, int64_t llAt);
// The channel's sync handshake as at power-on: no sync awaited, none missed.
void ResetChannelSync(uint32_t ulBoard, uint32_t ulChannel);

}  // namespace sim
