// Entries of the driver that the simulated board does not model: file
// services, firmware download and upload, resets, PLC memory access and
// the like. Each answers with the driver's "not supported" status.
#include "sim_model.h"

namespace sim {

uint32_t xSysdeviceFindFirstFile(void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceFindNextFile(void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceDownload(void*, uint32_t, uint32_t, void*, void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceUpload(void*, uint32_t, uint32_t, void*, void*, void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceReset(void*, uint32_t) { return kErrNotSupported; }
uint32_t xSysdeviceBootstart(void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelFindFirstFile(void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelFindNextFile(void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelDownload(void*, uint32_t, void*, void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelUpload(void*, uint32_t, void*, void*, void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelReset(void*, uint32_t, uint32_t) { return kErrNotSupported; }
uint32_t xChannelWatchdog(void*, uint32_t, void*) { return kErrNotSupported; }

}  // namespace sim
