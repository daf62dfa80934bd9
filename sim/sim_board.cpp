// The board: its identity, its channels' firmware and the driver's own
// information record.
#include "sim_model.h"

namespace sim {

void ResetBoardModel() {}

uint32_t xDriverGetInformation(Handle, uint32_t, void*) { return kErrNotSupported; }
uint32_t xDriverEnumBoards(Handle, uint32_t, uint32_t, void*) { return kErrNotSupported; }
uint32_t xDriverEnumChannels(Handle, uint32_t, uint32_t, uint32_t, void*) { return kErrNotSupported; }

}  // namespace sim
