// The board driver's binary interface as the checking layer sees it: the
// 58 entries, plain C linkage, in slot order.
//
// The layer shares nothing with the program but this binary interface. The
// entries' signatures are written once outside the program, in the
// simulated driver's list (sim/sim_abi.h, SIM_ENTRIES); the layer reads
// them from there, as the hostile driver does. What is the layer's own is
// which entries carry checks of their own (check_entries.cpp): the rest
// have their handle and status checked and are forwarded as they are
// (check_layer.cpp).
#pragma once

#include "sim_abi.h"

#include <cstdint>

namespace check {

using Handle = sim::Handle;
using NotifyCallback = sim::NotifyCallback;

constexpr int kEntryCount = sim::kEntryCount;

// The real driver's entries, one pointer each, all null while it is not
// loaded.
struct DriverTable {
#define CHECK_DECLARE_SLOT(name, params, args) uint32_t(*name) params = nullptr;
    SIM_ENTRIES(CHECK_DECLARE_SLOT)
#undef CHECK_DECLARE_SLOT
};

// The names, in slot order.
extern const char* const kazEntryNames[kEntryCount];

}  // namespace check

// The entries with checks of their own: CHECK_OWN_<name> is defined for
// each. CHECK_HOW(name) gives Own for them and Plain for every other entry.
#define CHECK_OWN_morZInitDriver ~, Own
#define CHECK_OWN_morZDeinitDriver ~, Own
#define CHECK_OWN_morZGetDriverVersion ~, Own
#define CHECK_OWN_xDriverOpen ~, Own
#define CHECK_OWN_xDriverClose ~, Own
#define CHECK_OWN_xDriverGetInformation ~, Own
#define CHECK_OWN_xDriverGetErrorDescription ~, Own
#define CHECK_OWN_xDriverEnumBoards ~, Own
#define CHECK_OWN_xDriverEnumChannels ~, Own
#define CHECK_OWN_xSysdeviceOpen ~, Own
#define CHECK_OWN_xSysdeviceClose ~, Own
#define CHECK_OWN_xSysdeviceGetMBXState ~, Own
#define CHECK_OWN_xSysdevicePutPacket ~, Own
#define CHECK_OWN_xSysdeviceGetPacket ~, Own
#define CHECK_OWN_xSysdeviceInfo ~, Own
#define CHECK_OWN_xChannelOpen ~, Own
#define CHECK_OWN_xChannelClose ~, Own
#define CHECK_OWN_xChannelPutPacket ~, Own
#define CHECK_OWN_xChannelGetPacket ~, Own
#define CHECK_OWN_xChannelInfo ~, Own
#define CHECK_OWN_xChannelHostState ~, Own
#define CHECK_OWN_xChannelBusState ~, Own
#define CHECK_OWN_xChannelIORead ~, Own
#define CHECK_OWN_xChannelIOWrite ~, Own
#define CHECK_OWN_xChannelControlBlock ~, Own
#define CHECK_OWN_xChannelCommonStatusBlock ~, Own
#define CHECK_OWN_xChannelExtendedStatusBlock ~, Own
#define CHECK_OWN_xChannelRegisterNotification ~, Own
#define CHECK_OWN_xChannelUnregisterNotification ~, Own
#define CHECK_OWN_xChannelSyncState ~, Own
#define CHECK_OWN_morZFindDevice ~, Own
#define CHECK_OWN_xSysdeviceReset ~, Own
#define CHECK_OWN_xSysdeviceBootstart ~, Own
#define CHECK_OWN_xChannelGetMBXState ~, Own
#define CHECK_OWN_xChannelGetSendPacket ~, Own
#define CHECK_OWN_xChannelConfigLock ~, Own
#define CHECK_OWN_xChannelReset ~, Own
#define CHECK_OWN_xChannelWatchdog ~, Own
#define CHECK_OWN_xChannelDMAState ~, Own
#define CHECK_OWN_xChannelIOInfo ~, Own
#define CHECK_OWN_xChannelIOReadSendData ~, Own
#define CHECK_OWN_xChannelUserBlock ~, Own
#define CHECK_OWN_xChannelPLCIsReadReady ~, Own
#define CHECK_OWN_xChannelPLCIsWriteReady ~, Own
#define CHECK_OWN_xSysdeviceFindFirstFile ~, Own
#define CHECK_OWN_xSysdeviceFindNextFile ~, Own
#define CHECK_OWN_xSysdeviceDownload ~, Own
#define CHECK_OWN_xSysdeviceUpload ~, Own
#define CHECK_OWN_xChannelFindFirstFile ~, Own
#define CHECK_OWN_xChannelFindNextFile ~, Own
#define CHECK_OWN_xChannelDownload ~, Own
#define CHECK_OWN_xChannelUpload ~, Own
#define CHECK_OWN_xDriverMemoryPointer ~, Own
#define CHECK_OWN_xChannelPLCMemoryPtr ~, Own

// CHECK_OWN_<name> expands to two arguments for an entry of the list
// above, so the second is Own; for any other it stays one, and the second
// is the Plain after it.
#define CHECK_SECOND(first, second, ...) second
#define CHECK_SECOND_OF(...) CHECK_SECOND(__VA_ARGS__)
#define CHECK_HOW(name) CHECK_SECOND_OF(CHECK_OWN_##name, Plain, ~)
