// Entries of the driver that the simulated board does not model: file
// services, firmware download and upload, resets, PLC memory access and
// the like. Each answers with the driver's "not supported" status.
#include "sim_model.h"

namespace sim {

uint32_t xSysdeviceReset(void*, uint32_t) { return kErrNotSupported; }
uint32_t xSysdeviceBootstart(void*, uint32_t) { return kErrNotSupported; }
uint32_t xSysdeviceExtendedMemory(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelGetMBXState(void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelGetSendPacket(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelConfigLock(void*, uint32_t, void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelReset(void*, uint32_t, uint32_t) { return kErrNotSupported; }
uint32_t xChannelWatchdog(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelDMAState(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelIOInfo(void*, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelIOReadSendData(void*, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelUserBlock(void*, uint32_t, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCMemoryPtr(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCIsReadReady(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCIsWriteReady(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCActivateWrite(void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelPLCActivateRead(void*, uint32_t) { return kErrNotSupported; }

}  // namespace sim
