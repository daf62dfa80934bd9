// Status codes of the simulated board driver. Every status that the
// simulator returns, or puts into a confirmation packet, is listed in the
// description table of sim_status.cpp.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint32_t kOk = 0;

// Driver-level errors.
constexpr uint32_t kErrInvalidParameter   = 0x800C0001;
constexpr uint32_t kErrInvalidHandle      = 0x800C0002;
constexpr uint32_t kErrNotSupported       = 0x800C0003;
constexpr uint32_t kErrNotInitialized     = 0x800C0004;
constexpr uint32_t kErrAlreadyInitialized = 0x800C0005;
constexpr uint32_t kErrBufferTooSmall     = 0x800C0006;
constexpr uint32_t kErrUnknownBoard       = 0x800C0007;
constexpr uint32_t kErrInvalidInitRecord  = 0x800C0008;

// Notifications.
constexpr uint32_t kErrUnknownNotification       = 0x800C0070;
constexpr uint32_t kErrNotificationRegistered    = 0x800C0071;
constexpr uint32_t kErrNotificationNotRegistered = 0x800C0072;
constexpr uint32_t kErrUnknownSyncCommand        = 0x800C0073;
constexpr uint32_t kErrNoSyncAwaited             = 0x800C0074;

// Returns the description of a status, or nullptr for a code the
// simulator does not know.
const char* DescribeStatus(uint32_t ulStatus);

}  // namespace sim
