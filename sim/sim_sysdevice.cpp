// The system device: its information block and the system mailbox.
#include "sim_model.h"

namespace sim {

void ResetSysdeviceModel() {}

uint32_t xSysdeviceOpen(Handle, const char*, Handle*) { return kErrNotSupported; }
uint32_t xSysdeviceClose(Handle) { return kErrNotSupported; }
uint32_t xSysdeviceGetMBXState(Handle, uint32_t*, uint32_t*) { return kErrNotSupported; }
uint32_t xSysdevicePutPacket(Handle, void*, uint32_t) { return kErrNotSupported; }
uint32_t xSysdeviceGetPacket(Handle, uint32_t, void*, uint32_t) { return kErrNotSupported; }
uint32_t xSysdeviceInfo(Handle, uint32_t, uint32_t, void*) { return kErrNotSupported; }

}  // namespace sim
