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
constexpr uint32_t kErrAborted            = 0x800C0009;  // handle closed or driver de-initialised during a wait
constexpr uint32_t kErrUnknownErrorCode   = 0x800C000A;  // xDriverGetErrorDescription: code not known
constexpr uint32_t kErrInCallback         = 0x800C000B;  // not allowed from a notification callback

// Board and system device.
constexpr uint32_t kErrInvalidBoard       = 0x800C0010;  // no board with this index
constexpr uint32_t kErrInvalidChannel     = 0x800C0011;  // no channel with this index on the board
constexpr uint32_t kErrUnknownInfoCommand = 0x800C0012;  // xSysdeviceInfo command not known
constexpr uint32_t kErrSendTimeout        = 0x800C0013;  // send mailbox stayed full
constexpr uint32_t kErrReceiveTimeout     = 0x800C0014;  // receive mailbox stayed empty
constexpr uint32_t kErrPacketTooLong      = 0x800C0015;  // packet len beyond the data area

// Statuses that the board's firmware puts into the sta word of a
// confirmation packet.
constexpr uint32_t kStaUnknownCommand     = 0xC0000004;  // request command not known

// Communication channel errors.
constexpr uint32_t kErrChannelCommand         = 0x800C0102;
constexpr uint32_t kErrChannelIoArea          = 0x800C0106;
constexpr uint32_t kErrChannelIoRange         = 0x800C0107;
constexpr uint32_t kErrChannelBlockRange      = 0x800C0108;
constexpr uint32_t kErrChannelAccessDenied    = 0x800C0109;
constexpr uint32_t kErrChannelHostNotReady    = 0x800C010A;
constexpr uint32_t kErrChannelNoCommunication = 0x800C010B;  // communication not running
constexpr uint32_t kErrChannelWatchdog        = 0x800C010C;  // stopped by the host watchdog
constexpr uint32_t kErrChannelTimeout         = 0x800C010D;  // the state was not reached in time

// Communication errors that the firmware shows in the common status block.
constexpr uint32_t kCommErrorWatchdog = 0xC000000C;  // host watchdog expired

// Notifications.
constexpr uint32_t kErrUnknownNotification       = 0x800C0070;
constexpr uint32_t kErrNotificationRegistered    = 0x800C0071;
constexpr uint32_t kErrNotificationNotRegistered = 0x800C0072;
constexpr uint32_t kErrUnknownSyncCommand        = 0x800C0073;
constexpr uint32_t kErrNoSyncAwaited             = 0x800C0074;

// File services.
constexpr uint32_t kErrFileNotFound         = 0x800C0140;  // no file of this name in the area
constexpr uint32_t kErrInvalidFileName      = 0x800C0141;  // empty, too long or a forbidden character
constexpr uint32_t kErrFileTooLarge         = 0x800C0142;  // beyond the board's size of one file
constexpr uint32_t kErrFileSystemFull       = 0x800C0143;  // the volume has no room for the file
constexpr uint32_t kErrTooManyFiles         = 0x800C0144;  // the area holds its number of files
constexpr uint32_t kErrUnknownTransferMode  = 0x800C0145;  // download/upload mode not known
constexpr uint32_t kErrInvalidFirmwareImage = 0x800C0146;  // not a firmware image for this board
constexpr uint32_t kErrFileKindMismatch     = 0x800C0147;  // upload mode names another kind of file
constexpr uint32_t kErrNoMoreFiles          = 0x800C0148;  // find: no further file in the area
// The channel's and the driver's other services.
constexpr uint32_t kErrNoSendPacket       = 0x800C0130;  // xChannelGetSendPacket: the send mailbox is empty
constexpr uint32_t kErrImageNotReady      = 0x800C0131;  // direct image access: the image is not the host's now
constexpr uint32_t kErrNoDma              = 0x800C0132;  // the board has no DMA
constexpr uint32_t kErrUserBlockArea      = 0x800C0133;  // no user block with this number
constexpr uint32_t kErrDeviceNotFound     = 0x800C0134;  // morZFindDevice: no board with that device and serial number
constexpr uint32_t kErrNoExtendedMemory   = 0x800C0135;  // the board has no extended memory
constexpr uint32_t kErrConfigLocked       = 0x800C0136;  // the channel's configuration is locked
constexpr uint32_t kErrNotMapped          = 0x800C0137;  // unmap of a pointer not mapped through this handle
constexpr uint32_t kErrDpmRange           = 0x800C0138;  // window outside the dual-port memory
constexpr uint32_t kErrUnknownCommand     = 0x800C0139;  // command not known to a driver or system device function
// Resets and the host watchdog.
constexpr uint32_t kErrResetTimeout      = 0x800C0120;  // the firmware was not up again in time
constexpr uint32_t kErrHandleReset       = 0x800C0121;  // the handle's channel reset by itself: close it
constexpr uint32_t kErrWatchdogTimeRange = 0x800C0122;  // watchdog time beyond 65535 ms

// The bus dropped (an injected fault): the channel's status while the
// communication is down, and the error its common status block shows.
constexpr uint32_t kErrChannelBusDown = 0x800C0110;
constexpr uint32_t kCommErrorBusDrop  = 0xC0000110;

// Returns the description of a status, or nullptr for a code the
// simulator does not know.
const char* DescribeStatus(uint32_t ulStatus);

}  // namespace sim
