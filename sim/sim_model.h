// State shared by the parts of the simulated board model.
#pragma once

#include "sim_abi.h"
#include "sim_control.h"
#include "sim_firmware.h"
#include "sim_handles.h"
#include "sim_status.h"

#include <cstdint>

namespace sim {

// True between a successful morZInitDriver and morZDeinitDriver.
bool DriverInitialized();

// The one rule for every entry that takes a handle: kErrNotInitialized
// while the driver is not initialised, then kErrInvalidHandle for a handle
// that is not open with this kind, kErrHandleReset for one that a reset of
// the board invalidated (*ptInfo is filled: its close may go on), else kOk
// (and *ptInfo, when given).
uint32_t CheckHandle(Handle h, HandleKind eKind, HandleInfo* ptInfo);

// CheckHandle for a driver handle.
uint32_t CheckDriverHandle(Handle h);

// Copy a text into a caller's buffer of ulSize bytes, NUL-terminated and
// truncated to fit. Returns kErrBufferTooSmall when it had to truncate (or
// ulSize is 0), otherwise kOk.
uint32_t CopyText(const char* szText, char* szBuffer, uint32_t ulSize);

// Channel events that become notifications. The channel model raises each
// event at the board time it happens, holding the board lock; the
// notification part queues it for the firmware thread, which calls the
// callbacks registered for that notification on any open handle of that
// channel.
//   MORZ_NOTIFY_RX_MBX_FULL (1)  a confirmation arrived in the receive mailbox
//   MORZ_NOTIFY_TX_MBX_EMPTY (2) the firmware took the packet from the send mailbox
//   MORZ_NOTIFY_PD0_IN (3)       new input data after an I/O exchange
//   MORZ_NOTIFY_PD0_OUT (5)      output data taken after an I/O exchange
//   MORZ_NOTIFY_SYNC (7)         one per I/O cycle; the host answers with xChannelSyncState
void RaiseChannelEvent(int64_t llAt, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulNotification);

// RaiseChannelEvent now, taking the board lock.
void NotifyChannelEvent(uint32_t ulBoard, uint32_t ulChannel, uint32_t ulNotification);

// On the firmware thread, with the board lock held through lk: deliver the
// oldest queued event to its callbacks (unlocking around each); false when
// none is queued.
bool DeliverNextNotification(BoardLock& lk, uint64_t ullGeneration);

// Sync events of the channel that came before the previous one was
// answered. Caller holds the board lock.
uint32_t MissedSyncs(uint32_t ulBoard, uint32_t ulChannel);

// Events of the channel that the full queue of notifications (1024 events
// in all) had to drop; each is also traced ("board notify-lost"). Caller
// holds the board lock.
uint32_t LostNotifications(uint32_t ulBoard, uint32_t ulChannel);

// Called by xChannelClose before the handle is released, holding no lock
// (a callback may call back into the channel model): lets the events
// queued for the handle's registrations reach their callbacks, ends every
// registration made through that handle and waits for a callback of it
// that is running on the driver thread (but not for the one it is called
// from, nor for a callback of any other handle as such).
void DropChannelRegistrations(Handle hChannel);

// Injected faults that are states of a channel (sim_faults.h), with the
// board lock held:
//   DropChannelBus         communication error kCommErrorBusDrop; after
//                          llRecoverUs (kNever: never) the start-up again
//   SetChannelStatusError  the common status block shows this error code
//                          while the state has none of its own (0: none)
//   ExpireChannelWatchdog  the host watchdog expires now, if data flows
//   DelayChannelConfirmation   the next request taken is answered llAfterUs late
//   MismatchChannelConfirmation  the next confirmation names another request
void DropChannelBus(uint32_t ulChannel, int64_t llAt, int64_t llRecoverUs);
void SetChannelStatusError(uint32_t ulChannel, uint32_t ulError);
void ExpireChannelWatchdog(uint32_t ulChannel, int64_t llAt);
void DelayChannelConfirmation(uint32_t ulChannel, int64_t llAfterUs);
void MismatchChannelConfirmation(uint32_t ulChannel);

// Bring each part of the model to its power-on state, at power-on, with
// the board lock held. Notifications are reset at power-off too.
void ResetSysdeviceModel();
void ResetChannelModel();
void ResetNotificationModel();

}  // namespace sim
