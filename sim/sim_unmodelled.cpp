// Entries of the driver that the simulated board does not model yet: the
// resets and the watchdog. Each answers with the driver's "not supported"
// status.
#include "sim_model.h"

namespace sim {

uint32_t xSysdeviceReset(void*, uint32_t) { return kErrNotSupported; }
uint32_t xSysdeviceBootstart(void*, uint32_t) { return kErrNotSupported; }
uint32_t xChannelReset(void*, uint32_t, uint32_t) { return kErrNotSupported; }
uint32_t xChannelWatchdog(void*, uint32_t, void*) { return kErrNotSupported; }

}  // namespace sim
