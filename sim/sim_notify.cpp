// Notifications: registrations and the driver thread that raises them.
#include "sim_model.h"

namespace sim {

void ResetNotificationModel() {}

void NotifyChannelEvent(uint32_t, uint32_t, uint32_t) {}

void DropChannelRegistrations(Handle) {}

uint32_t xChannelRegisterNotification(Handle, uint32_t, NotifyCallback, void*) { return kErrNotSupported; }
uint32_t xChannelUnregisterNotification(Handle, uint32_t) { return kErrNotSupported; }
uint32_t xChannelSyncState(Handle, uint32_t, uint32_t, uint32_t*) { return kErrNotSupported; }

}  // namespace sim
