// State shared by the parts of the simulated board model.
#pragma once

#include "sim_abi.h"
#include "sim_handles.h"
#include "sim_status.h"

#include <cstdint>

namespace sim {

// True between a successful morZInitDriver and morZDeinitDriver.
bool DriverInitialized();

// Check that h is an open driver handle of an initialised driver:
// kOk, kErrNotInitialized or kErrInvalidHandle.
uint32_t CheckDriverHandle(Handle h);

// Copy a text into a caller's buffer of ulSize bytes, NUL-terminated and
// truncated to fit. Returns kErrBufferTooSmall when it had to truncate (or
// ulSize is 0), otherwise kOk.
uint32_t CopyText(const char* szText, char* szBuffer, uint32_t ulSize);

// Channel events that become notifications. The channel model reports each
// event after it has happened, holding no lock of its own; the notification
// part hands it to the driver thread, which calls the callbacks registered
// for that notification on any open handle of that channel.
//   MORZ_NOTIFY_RX_MBX_FULL (1)  a confirmation arrived in the receive mailbox
//   MORZ_NOTIFY_TX_MBX_EMPTY (2) the firmware took the packet from the send mailbox
//   MORZ_NOTIFY_PD0_IN (3)       new input data after an I/O exchange
//   MORZ_NOTIFY_PD0_OUT (5)      output data taken after an I/O exchange
//   MORZ_NOTIFY_SYNC (7)         one per I/O cycle; the host answers with xChannelSyncState
void NotifyChannelEvent(uint32_t ulBoard, uint32_t ulChannel, uint32_t ulNotification);

// Called by xChannelClose before the handle is released, holding no lock
// (a callback may call back into the channel model): lets the events queued
// so far reach their callbacks, ends every registration made through that
// handle and waits for a callback of it that is running on the driver
// thread (but not for the one it is called from).
void DropChannelRegistrations(Handle hChannel);

// Bring each part of the model to its power-on state. Called when the
// driver is initialised and again when it is de-initialised, after every
// handle has been closed; a part that runs threads stops them here.
void ResetBoardModel();
void ResetSysdeviceModel();
void ResetChannelModel();
void ResetNotificationModel();

}  // namespace sim
