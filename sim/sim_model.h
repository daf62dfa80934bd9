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

// Bring each part of the model to its power-on state. Called when the
// driver is initialised and again when it is de-initialised, after every
// handle has been closed; a part that runs threads stops them here.
void ResetBoardModel();
void ResetSysdeviceModel();
void ResetChannelModel();
void ResetNotificationModel();

}  // namespace sim
