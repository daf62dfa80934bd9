// Entries of the driver that the simulated board does not model: file
// services, firmware download and upload, resets, PLC memory access and
// the like. Each answers with the driver's "not supported" status.
#include "sim_model.h"

namespace sim {

// Gives the driver's entry list a callable body for services without a model here, so a lookup by
// name can still bind them. Handles and arguments go unread, so even a closed or null handle gets
// kErrNotSupported instead of a handle error. No lock is taken and no board state changes.
uint32_t xSysdeviceFindFirstFile(void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceFindNextFile(void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
// Parameter order and widths must match this entry in MORZ_DRIVER_ENTRIES, because the binding
// calls it through a function pointer cast to that type.
uint32_t xSysdeviceDownload(void*, uint32_t, uint32_t, void*, void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceUpload(void*, uint32_t, uint32_t, void*, void*, void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xSysdeviceExtendedMemory(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelFindFirstFile(void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelFindNextFile(void*, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelDownload(void*, uint32_t, void*, void*, uint32_t, void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelUpload(void*, uint32_t, void*, void*, void*, void*, void*, void*) { return kErrNotSupported; }
// Unlike xSysdeviceGetMBXState, this writes neither count, so the caller's variables keep their
// old values and mean nothing after the call.
uint32_t xChannelGetMBXState(void*, void*, void*) { return kErrNotSupported; }
uint32_t xChannelGetSendPacket(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelConfigLock(void*, uint32_t, void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelDMAState(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelIOInfo(void*, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelIOReadSendData(void*, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelUserBlock(void*, uint32_t, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
// The output pointer is left unwritten, so a caller must test the status before using it.
uint32_t xChannelPLCMemoryPtr(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCIsReadReady(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCIsWriteReady(void*, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelPLCActivateWrite(void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelPLCActivateRead(void*, uint32_t) { return kErrNotSupported; }

}  // namespace sim
