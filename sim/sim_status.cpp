/*
 * Turns a status code into a fixed English sentence by searching one constant table from top to
 * bottom. Errors of the driver, the board, the channels and the file services share that table
 * with the success code and the communication errors, so a caller needs no knowledge of which
 * family a code belongs to. The lookup changes no state and takes no lock, so it can run at any
 * time, also while the board lock is held.
 */
#include "sim_status.h"

namespace sim {
namespace {

// One row of the table: the code is the search key, and the text is what the caller receives.
struct StatusText {
    uint32_t ulStatus;
    // Points to a string literal, which lives as long as the program; the row owns nothing and
    // nobody may free or modify the text.
    const char* szText;
};

// The group headings are for the reader only; the search ignores them. Each code should have a
// single row, because a second row with the same value would never be reached. Limits quoted in
// the texts, such as 15 characters or 65535 ms, are plain words that must be edited by hand when
// the limit changes.
const StatusText kStatusTexts[] = {
    {kOk, "No error"},
    // driver
    {kErrInvalidParameter, "Invalid parameter"},
    {kErrInvalidHandle, "Invalid handle"},
    {kErrNotSupported, "Function not supported by the simulated board"},
    {kErrNotInitialized, "Driver not initialized"},
    {kErrAlreadyInitialized, "Driver already initialized"},
    {kErrBufferTooSmall, "Buffer too small"},
    {kErrUnknownBoard, "Unknown board name"},
    {kErrInvalidInitRecord, "Invalid driver initialization record"},
    {kErrAborted, "Call aborted: its handle was closed, the board reset or the driver de-initialized while it waited"},
    {kErrUnknownErrorCode, "Unknown error code"},
    {kErrInCallback, "Not allowed from inside a notification callback"},
    // board and system device
    {kErrInvalidBoard, "No board with this index"},
    {kErrInvalidChannel, "No channel with this index on the board"},
    {kErrUnknownInfoCommand, "Unknown system device information command"},
    {kErrSendTimeout, "Timeout: the send mailbox stayed full"},
    {kErrReceiveTimeout, "Timeout: no packet arrived in the receive mailbox"},
    {kErrPacketTooLong, "Packet length exceeds the mailbox data area"},
    {kStaUnknownCommand, "Unknown command in the request packet"},
    // communication channel
    {kErrChannelCommand, "Invalid command for this channel function"},
    {kErrChannelIoArea, "Invalid I/O area number"},
    {kErrChannelIoRange, "Offset and length lie outside the I/O image"},
    {kErrChannelBlockRange, "Offset and length lie outside the block"},
    {kErrChannelAccessDenied, "Access denied: the host must not write this block"},
    {kErrChannelHostNotReady, "Command refused: the host is not ready"},
    {kErrChannelNoCommunication, "No communication: the bus is not running"},
    {kErrChannelWatchdog, "No communication: the host watchdog expired"},
    {kErrChannelTimeout, "Timeout: the channel did not reach the requested state"},
    {kCommErrorWatchdog, "Host watchdog expired"},
    // notifications
    {kErrUnknownNotification, "Unknown notification number"},
    {kErrNotificationRegistered, "Notification already registered on this handle"},
    {kErrNotificationNotRegistered, "Notification not registered on this handle"},
    {kErrUnknownSyncCommand, "Unknown sync command"},
    {kErrNoSyncAwaited, "No sync event is waiting for an answer"},
    // file services
    {kErrFileNotFound, "File not found"},
    {kErrInvalidFileName, "Invalid file name: empty, longer than 15 characters or with a forbidden character"},
    {kErrFileTooLarge, "File larger than the board accepts"},
    {kErrFileSystemFull, "The board's file system has no room for the file"},
    {kErrTooManyFiles, "The board holds its maximum number of files in this area"},
    {kErrUnknownTransferMode, "Unknown download or upload mode"},
    {kErrInvalidFirmwareImage, "Not a firmware image for this board"},
    {kErrFileKindMismatch, "The file is not of the kind that the transfer mode names"},
    {kErrNoMoreFiles, "No more files"},
    // the channel's and the driver's other services
    {kErrNoSendPacket, "No packet waiting in the send mailbox"},
    {kErrImageNotReady, "The I/O image is not handed to the host: wait until it is ready"},
    {kErrNoDma, "DMA not available: the board has no DMA"},
    {kErrUserBlockArea, "No user block with this number on the channel"},
    {kErrDeviceNotFound, "No board with this device number and serial number"},
    {kErrNoExtendedMemory, "Extended memory not available: the board has none"},
    {kErrConfigLocked, "Configuration locked: the channel refuses a new configuration"},
    {kErrNotMapped, "The pointer is not mapped through this handle"},
    {kErrDpmRange, "Offset and length lie outside the dual-port memory"},
    {kErrUnknownCommand, "Invalid command for this function"},
    // resets and the host watchdog
    {kErrResetTimeout, "Timeout: the board's firmware was not up again after the reset in time (the reset goes on)"},
    {kErrHandleReset, "Handle no longer valid: the board reset its channel by itself; close the handle"},
    {kErrWatchdogTimeRange, "Watchdog time out of range (0 to 65535 ms)"},
    // injected faults
    {kErrChannelBusDown, "No communication: the bus dropped"},
    {kCommErrorBusDrop, "Bus communication lost"},
};

}  // namespace

// The result is the table's own text, not a copy, so it stays valid after later calls. kOk has a
// row too and gives "No error" rather than null.
const char* DescribeStatus(uint32_t ulStatus) {
    // The loop takes its bounds from the array, so a new row is found without a count to update.
    for (const StatusText& t : kStatusTexts) {
        // Codes are compared for exact equality, with no masking or ranges: kErrChannelWatchdog
        // and kCommErrorWatchdog each find their own text.
        if (t.ulStatus == ulStatus) return t.szText;
    }
    // A code without a row gives null, not a substitute text, so the caller must test the result
    // before using it as a string. A newly added status code ends here until it gets a row.
    return nullptr;
}

}  // namespace sim
