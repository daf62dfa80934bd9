// The simulated board driver's exported interface: the 58 entries of the
// board driver's binary interface, plain C linkage, in slot order.
//
// The simulator shares nothing with the program but this binary interface,
// so it declares it here itself. Each export (sim_entries.cpp) traces the
// call, applies any injected fault and then runs the model's function of
// the same name in namespace sim.
#pragma once

#include <cstdint>

namespace sim {

using Handle = void*;
using NotifyCallback = void (*)(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser);

}  // namespace sim

// X(name, (parameters), (arguments))
#define SIM_ENTRIES(X) \
    X(morZInitDriver, (void* pvInit), (pvInit)) \
    X(morZDeinitDriver, (), ()) \
    X(morZGetDriverVersion, (char* szVersion, uint32_t ulSize), (szVersion, ulSize)) \
    X(morZFindDevice, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(xDriverOpen, (sim::Handle* phDriver), (phDriver)) \
    X(xDriverClose, (sim::Handle hDriver), (hDriver)) \
    X(xDriverGetInformation, (sim::Handle hDriver, uint32_t ulSize, void* pvInfo), (hDriver, ulSize, pvInfo)) \
    X(xDriverGetErrorDescription, (uint32_t ulError, char* szBuffer, uint32_t ulBufferLen), (ulError, szBuffer, ulBufferLen)) \
    X(xDriverEnumBoards, (sim::Handle hDriver, uint32_t ulBoard, uint32_t ulSize, void* pvBoardInfo), (hDriver, ulBoard, ulSize, pvBoardInfo)) \
    X(xDriverEnumChannels, (sim::Handle hDriver, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize, void* pvChannelInfo), (hDriver, ulBoard, ulChannel, ulSize, pvChannelInfo)) \
    X(xDriverMemoryPointer, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4), (pv1, ul2, ul3, pv4)) \
    X(xDriverRestartDevice, (sim::Handle hDriver, const char* szBoard, void* pvReserved), (hDriver, szBoard, pvReserved)) \
    X(xSysdeviceOpen, (sim::Handle hDriver, const char* szBoard, sim::Handle* phSysdevice), (hDriver, szBoard, phSysdevice)) \
    X(xSysdeviceClose, (sim::Handle hSysdevice), (hSysdevice)) \
    X(xSysdeviceGetMBXState, (sim::Handle hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount), (hSysdevice, pulRecvCount, pulSendCount)) \
    X(xSysdevicePutPacket, (sim::Handle hSysdevice, void* pvPacket, uint32_t ulTimeout), (hSysdevice, pvPacket, ulTimeout)) \
    X(xSysdeviceGetPacket, (sim::Handle hSysdevice, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout), (hSysdevice, ulSize, pvPacket, ulTimeout)) \
    X(xSysdeviceInfo, (sim::Handle hSysdevice, uint32_t ulCmd, uint32_t ulSize, void* pvInfo), (hSysdevice, ulCmd, ulSize, pvInfo)) \
    X(xSysdeviceFindFirstFile, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5), (pv1, ul2, pv3, pv4, pv5)) \
    X(xSysdeviceFindNextFile, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5), (pv1, ul2, pv3, pv4, pv5)) \
    X(xSysdeviceDownload, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, uint32_t ul6, void* pv7, void* pv8, void* pv9), (pv1, ul2, ul3, pv4, pv5, ul6, pv7, pv8, pv9)) \
    X(xSysdeviceUpload, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8, void* pv9), (pv1, ul2, ul3, pv4, pv5, pv6, pv7, pv8, pv9)) \
    X(xSysdeviceReset, (sim::Handle hSysdevice, uint32_t ulTimeout), (hSysdevice, ulTimeout)) \
    X(xSysdeviceBootstart, (sim::Handle hSysdevice, uint32_t ulTimeout), (hSysdevice, ulTimeout)) \
    X(xSysdeviceExtendedMemory, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(xChannelOpen, (sim::Handle hDriver, const char* szBoard, uint32_t ulChannel, sim::Handle* phChannel), (hDriver, szBoard, ulChannel, phChannel)) \
    X(xChannelClose, (sim::Handle hChannel), (hChannel)) \
    X(xChannelFindFirstFile, (void* pv1, void* pv2, void* pv3, void* pv4), (pv1, pv2, pv3, pv4)) \
    X(xChannelFindNextFile, (void* pv1, void* pv2, void* pv3, void* pv4), (pv1, pv2, pv3, pv4)) \
    X(xChannelDownload, (void* pv1, uint32_t ul2, void* pv3, void* pv4, uint32_t ul5, void* pv6, void* pv7, void* pv8), (pv1, ul2, pv3, pv4, ul5, pv6, pv7, pv8)) \
    X(xChannelUpload, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8), (pv1, ul2, pv3, pv4, pv5, pv6, pv7, pv8)) \
    X(xChannelGetMBXState, (void* pv1, void* pv2, void* pv3), (pv1, pv2, pv3)) \
    X(xChannelPutPacket, (sim::Handle hChannel, void* pvPacket, uint32_t ulTimeout), (hChannel, pvPacket, ulTimeout)) \
    X(xChannelGetPacket, (sim::Handle hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout), (hChannel, ulSize, pvPacket, ulTimeout)) \
    X(xChannelGetSendPacket, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(xChannelConfigLock, (void* pv1, uint32_t ul2, void* pv3, uint32_t ul4), (pv1, ul2, pv3, ul4)) \
    X(xChannelReset, (sim::Handle hChannel, uint32_t ulMode, uint32_t ulTimeout), (hChannel, ulMode, ulTimeout)) \
    X(xChannelInfo, (sim::Handle hChannel, uint32_t ulSize, void* pvInfo), (hChannel, ulSize, pvInfo)) \
    X(xChannelWatchdog, (sim::Handle hChannel, uint32_t ulCmd, uint32_t* pulValue), (hChannel, ulCmd, pulValue)) \
    X(xChannelHostState, (sim::Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout), (hChannel, ulCmd, pulState, ulTimeout)) \
    X(xChannelBusState, (sim::Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout), (hChannel, ulCmd, pulState, ulTimeout)) \
    X(xChannelDMAState, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(xChannelIOInfo, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, void* pv5), (pv1, ul2, ul3, ul4, pv5)) \
    X(xChannelIORead, (sim::Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData, uint32_t ulTimeout), (hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout)) \
    X(xChannelIOWrite, (sim::Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData, uint32_t ulTimeout), (hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout)) \
    X(xChannelIOReadSendData, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, void* pv5), (pv1, ul2, ul3, ul4, pv5)) \
    X(xChannelControlBlock, (sim::Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData)) \
    X(xChannelCommonStatusBlock, (sim::Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData)) \
    X(xChannelExtendedStatusBlock, (sim::Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData)) \
    X(xChannelUserBlock, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, uint32_t ul5, void* pv6), (pv1, ul2, ul3, ul4, ul5, pv6)) \
    X(xChannelPLCMemoryPtr, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(xChannelPLCIsReadReady, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(xChannelPLCIsWriteReady, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(xChannelPLCActivateWrite, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(xChannelPLCActivateRead, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(xChannelRegisterNotification, (sim::Handle hChannel, uint32_t ulNotification, sim::NotifyCallback pfnCallback, void* pvUser), (hChannel, ulNotification, pfnCallback, pvUser)) \
    X(xChannelUnregisterNotification, (sim::Handle hChannel, uint32_t ulNotification), (hChannel, ulNotification)) \
    X(xChannelSyncState, (sim::Handle hChannel, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pulValue), (hChannel, ulCmd, ulTimeout, pulValue))

namespace sim {

// The model's function for each entry, same name and parameters.
#define SIM_DECLARE_MODEL(name, params, args) uint32_t name params;
// Each row becomes one prototype in namespace sim, so the xChannelClose row gives uint32_t
// xChannelClose (sim::Handle hChannel); and the args column is dropped here. The parameter lists
// carry their own parentheses in the table: these keep the commas inside them from splitting a
// macro argument, and they serve directly as the function's parentheses, even when empty as for
// morZDeinitDriver. A definition such as xDriverEnumBoards in sim_board.cpp must keep exactly
// these parameter types. With other types C++ would take it as a separate overload, and the
// function declared here would stay undefined until the linker misses it.
SIM_ENTRIES(SIM_DECLARE_MODEL)
#undef SIM_DECLARE_MODEL

// Index of each entry in SIM_ENTRIES: kEntry_<name>.
enum EntryIndex : int {
// The kEntry_ prefix is needed because the enum is unscoped: its enumerators land in namespace sim
// itself, where the functions declared above already hold the bare entry names. The ## operator
// joins prefix and name into one token, so xDriverOpen yields kEntry_xDriverOpen. The comma
// belongs to the macro, since the rows of the table have no separator of their own, and the last
// one lets kEntryCount follow directly.
#define SIM_DECLARE_INDEX(name, params, args) kEntry_##name,
    // No enumerator has an initialiser, so the values count up from 0 in the order of the rows:
    // kEntry_morZInitDriver is 0, kEntry_morZDeinitDriver 1, kEntry_xDriverOpen 4, and the last,
    // kEntry_xChannelSyncState, 57. kEntryCount then takes the next value, which is the number of
    // rows. The position of a row is therefore part of its meaning: a row put in the middle raises
    // the index of each entry after it by one, and anything laid out by these indexes has to
    // follow the same order. Two rows with the same name do not compile, as the enumerator would
    // be defined twice.
    SIM_ENTRIES(SIM_DECLARE_INDEX)
#undef SIM_DECLARE_INDEX
    kEntryCount
};
// This stops the build when a row is added to or dropped from SIM_ENTRIES: one more row makes
// kEntryCount 59, one fewer 57. It compares the count alone. Swapping xChannelReset (36) and
// xChannelInfo (37) would still give 58 and pass, although both indexes change, and so would an
// altered parameter list. Slot order and signatures therefore have to be checked by hand against
// the binary interface whenever the table is edited, and the number here changes only together
// with that interface.
static_assert(kEntryCount == 58, "the driver exports 58 entries");

}  // namespace sim
