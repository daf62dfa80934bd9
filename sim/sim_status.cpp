#include "sim_status.h"

namespace sim {
namespace {

struct StatusText {
    uint32_t ulStatus;
    const char* szText;
};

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
    // board and system device
    // communication channel
    // notifications
    {kErrUnknownNotification, "Unknown notification number"},
    {kErrNotificationRegistered, "Notification already registered on this handle"},
    {kErrNotificationNotRegistered, "Notification not registered on this handle"},
    {kErrUnknownSyncCommand, "Unknown sync command"},
    {kErrNoSyncAwaited, "No sync event is waiting for an answer"},
};

}  // namespace

const char* DescribeStatus(uint32_t ulStatus) {
    for (const StatusText& t : kStatusTexts) {
        if (t.ulStatus == ulStatus) return t.szText;
    }
    return nullptr;
}

}  // namespace sim
