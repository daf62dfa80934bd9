// A communication channel: information record, channel mailbox, I/O data
// images, control and status blocks, host and bus state.
#include "sim_model.h"

namespace sim {

void ResetChannelModel() {}

uint32_t xChannelOpen(Handle, const char*, uint32_t, Handle*) { return kErrNotSupported; }
uint32_t xChannelClose(Handle) { return kErrNotSupported; }
uint32_t xChannelPutPacket(Handle, void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelGetPacket(Handle, uint32_t, void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelInfo(Handle, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelHostState(Handle, uint32_t, uint32_t*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelBusState(Handle, uint32_t, uint32_t*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelIORead(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelIOWrite(Handle, uint32_t, uint32_t, uint32_t, void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelControlBlock(Handle, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelCommonStatusBlock(Handle, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xChannelExtendedStatusBlock(Handle, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }

}  // namespace sim
