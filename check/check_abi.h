// The board driver's binary interface as the checking layer sees it: the
// 58 entries, plain C linkage, in slot order.
//
// The layer shares nothing with the program but this binary interface, so
// it declares it here itself. The fourth column says how the layer treats
// the entry: Plain entries are forwarded and traced as they are; Own
// entries carry checks of their own (check_entries.cpp).
#pragma once

#include <cstdint>

namespace check {

using Handle = void*;
using NotifyCallback = void (*)(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser);

}  // namespace check

// X(name, (parameters), (arguments), Plain | Own)
#define CHECK_ENTRIES(X) \
    X(morZInitDriver, (void* pvInit), (pvInit), Own) \
    X(morZDeinitDriver, (), (), Own) \
    X(morZGetDriverVersion, (char* szVersion, uint32_t ulSize), (szVersion, ulSize), Own) \
    X(morZFindDevice, (void* pv1, uint32_t ul2), (pv1, ul2), Plain) \
    X(xDriverOpen, (check::Handle* phDriver), (phDriver), Own) \
    X(xDriverClose, (check::Handle hDriver), (hDriver), Own) \
    X(xDriverGetInformation, (check::Handle hDriver, uint32_t ulSize, void* pvInfo), (hDriver, ulSize, pvInfo), Own) \
    X(xDriverGetErrorDescription, (uint32_t ulError, char* szBuffer, uint32_t ulBufferLen), (ulError, szBuffer, ulBufferLen), Own) \
    X(xDriverEnumBoards, (check::Handle hDriver, uint32_t ulBoard, uint32_t ulSize, void* pvBoardInfo), (hDriver, ulBoard, ulSize, pvBoardInfo), Own) \
    X(xDriverEnumChannels, (check::Handle hDriver, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize, void* pvChannelInfo), (hDriver, ulBoard, ulChannel, ulSize, pvChannelInfo), Own) \
    X(xDriverMemoryPointer, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4), (pv1, ul2, ul3, pv4), Plain) \
    X(xDriverRestartDevice, (void* pv1, void* pv2, void* pv3), (pv1, pv2, pv3), Plain) \
    X(xSysdeviceOpen, (check::Handle hDriver, const char* szBoard, check::Handle* phSysdevice), (hDriver, szBoard, phSysdevice), Own) \
    X(xSysdeviceClose, (check::Handle hSysdevice), (hSysdevice), Own) \
    X(xSysdeviceGetMBXState, (check::Handle hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount), (hSysdevice, pulRecvCount, pulSendCount), Own) \
    X(xSysdevicePutPacket, (check::Handle hSysdevice, void* pvPacket, uint32_t ulTimeout), (hSysdevice, pvPacket, ulTimeout), Own) \
    X(xSysdeviceGetPacket, (check::Handle hSysdevice, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout), (hSysdevice, ulSize, pvPacket, ulTimeout), Own) \
    X(xSysdeviceInfo, (check::Handle hSysdevice, uint32_t ulCmd, uint32_t ulSize, void* pvInfo), (hSysdevice, ulCmd, ulSize, pvInfo), Own) \
    X(xSysdeviceFindFirstFile, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5), (pv1, ul2, pv3, pv4, pv5), Plain) \
    X(xSysdeviceFindNextFile, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5), (pv1, ul2, pv3, pv4, pv5), Plain) \
    X(xSysdeviceDownload, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, uint32_t ul6, void* pv7, void* pv8, void* pv9), (pv1, ul2, ul3, pv4, pv5, ul6, pv7, pv8, pv9), Plain) \
    X(xSysdeviceUpload, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8, void* pv9), (pv1, ul2, ul3, pv4, pv5, pv6, pv7, pv8, pv9), Plain) \
    X(xSysdeviceReset, (void* pv1, uint32_t ul2), (pv1, ul2), Plain) \
    X(xSysdeviceBootstart, (void* pv1, uint32_t ul2), (pv1, ul2), Plain) \
    X(xSysdeviceExtendedMemory, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelOpen, (check::Handle hDriver, const char* szBoard, uint32_t ulChannel, check::Handle* phChannel), (hDriver, szBoard, ulChannel, phChannel), Own) \
    X(xChannelClose, (check::Handle hChannel), (hChannel), Own) \
    X(xChannelFindFirstFile, (void* pv1, void* pv2, void* pv3, void* pv4), (pv1, pv2, pv3, pv4), Plain) \
    X(xChannelFindNextFile, (void* pv1, void* pv2, void* pv3, void* pv4), (pv1, pv2, pv3, pv4), Plain) \
    X(xChannelDownload, (void* pv1, uint32_t ul2, void* pv3, void* pv4, uint32_t ul5, void* pv6, void* pv7, void* pv8), (pv1, ul2, pv3, pv4, ul5, pv6, pv7, pv8), Plain) \
    X(xChannelUpload, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8), (pv1, ul2, pv3, pv4, pv5, pv6, pv7, pv8), Plain) \
    X(xChannelGetMBXState, (void* pv1, void* pv2, void* pv3), (pv1, pv2, pv3), Plain) \
    X(xChannelPutPacket, (check::Handle hChannel, void* pvPacket, uint32_t ulTimeout), (hChannel, pvPacket, ulTimeout), Own) \
    X(xChannelGetPacket, (check::Handle hChannel, uint32_t ulSize, void* pvPacket, uint32_t ulTimeout), (hChannel, ulSize, pvPacket, ulTimeout), Own) \
    X(xChannelGetSendPacket, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelConfigLock, (void* pv1, uint32_t ul2, void* pv3, uint32_t ul4), (pv1, ul2, pv3, ul4), Plain) \
    X(xChannelReset, (void* pv1, uint32_t ul2, uint32_t ul3), (pv1, ul2, ul3), Plain) \
    X(xChannelInfo, (check::Handle hChannel, uint32_t ulSize, void* pvInfo), (hChannel, ulSize, pvInfo), Own) \
    X(xChannelWatchdog, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelHostState, (check::Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout), (hChannel, ulCmd, pulState, ulTimeout), Own) \
    X(xChannelBusState, (check::Handle hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout), (hChannel, ulCmd, pulState, ulTimeout), Own) \
    X(xChannelDMAState, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelIOInfo, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, void* pv5), (pv1, ul2, ul3, ul4, pv5), Plain) \
    X(xChannelIORead, (check::Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData, uint32_t ulTimeout), (hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout), Own) \
    X(xChannelIOWrite, (check::Handle hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData, uint32_t ulTimeout), (hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout), Own) \
    X(xChannelIOReadSendData, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, void* pv5), (pv1, ul2, ul3, ul4, pv5), Plain) \
    X(xChannelControlBlock, (check::Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData), Own) \
    X(xChannelCommonStatusBlock, (check::Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData), Own) \
    X(xChannelExtendedStatusBlock, (check::Handle hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData), Own) \
    X(xChannelUserBlock, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, uint32_t ul5, void* pv6), (pv1, ul2, ul3, ul4, ul5, pv6), Plain) \
    X(xChannelPLCMemoryPtr, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelPLCIsReadReady, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelPLCIsWriteReady, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3), Plain) \
    X(xChannelPLCActivateWrite, (void* pv1, uint32_t ul2), (pv1, ul2), Plain) \
    X(xChannelPLCActivateRead, (void* pv1, uint32_t ul2), (pv1, ul2), Plain) \
    X(xChannelRegisterNotification, (check::Handle hChannel, uint32_t ulNotification, check::NotifyCallback pfnCallback, void* pvUser), (hChannel, ulNotification, pfnCallback, pvUser), Own) \
    X(xChannelUnregisterNotification, (check::Handle hChannel, uint32_t ulNotification), (hChannel, ulNotification), Own) \
    X(xChannelSyncState, (check::Handle hChannel, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pulValue), (hChannel, ulCmd, ulTimeout, pulValue), Own)

namespace check {

// Index of each entry in CHECK_ENTRIES: kEntry_<name>.
enum EntryIndex : int {
#define CHECK_DECLARE_INDEX(name, params, args, how) kEntry_##name,
    CHECK_ENTRIES(CHECK_DECLARE_INDEX)
#undef CHECK_DECLARE_INDEX
    kEntryCount
};
static_assert(kEntryCount == 58, "the driver exports 58 entries");

// The real driver's entries, one pointer each, all null while it is not
// loaded.
struct DriverTable {
#define CHECK_DECLARE_SLOT(name, params, args, how) uint32_t(*name) params = nullptr;
    CHECK_ENTRIES(CHECK_DECLARE_SLOT)
#undef CHECK_DECLARE_SLOT
};

// The names, in slot order.
extern const char* const kazEntryNames[kEntryCount];

}  // namespace check
