// The driver library's 58 entry names in slot order (slot 1 first),
// written out independently of the system's entry list, so that a slip in
// that list (a swapped slot, a misspelt name) shows up in the tests.
#pragma once

#include <cstddef>

namespace entries {

constexpr size_t kCount = 58;

constexpr const char* kaszSlotNames[kCount] = {
    "morZInitDriver", "morZDeinitDriver", "morZGetDriverVersion", "morZFindDevice",
    "xDriverOpen", "xDriverClose", "xDriverGetInformation", "xDriverGetErrorDescription",
    "xDriverEnumBoards", "xDriverEnumChannels", "xDriverMemoryPointer", "xDriverRestartDevice",
    "xSysdeviceOpen", "xSysdeviceClose", "xSysdeviceGetMBXState", "xSysdevicePutPacket",
    "xSysdeviceGetPacket", "xSysdeviceInfo", "xSysdeviceFindFirstFile", "xSysdeviceFindNextFile",
    "xSysdeviceDownload", "xSysdeviceUpload", "xSysdeviceReset", "xSysdeviceBootstart",
    "xSysdeviceExtendedMemory", "xChannelOpen", "xChannelClose", "xChannelFindFirstFile",
    "xChannelFindNextFile", "xChannelDownload", "xChannelUpload", "xChannelGetMBXState",
    "xChannelPutPacket", "xChannelGetPacket", "xChannelGetSendPacket", "xChannelConfigLock",
    "xChannelReset", "xChannelInfo", "xChannelWatchdog", "xChannelHostState",
    "xChannelBusState", "xChannelDMAState", "xChannelIOInfo", "xChannelIORead",
    "xChannelIOWrite", "xChannelIOReadSendData", "xChannelControlBlock", "xChannelCommonStatusBlock",
    "xChannelExtendedStatusBlock", "xChannelUserBlock", "xChannelPLCMemoryPtr", "xChannelPLCIsReadReady",
    "xChannelPLCIsWriteReady", "xChannelPLCActivateWrite", "xChannelPLCActivateRead",
    "xChannelRegisterNotification", "xChannelUnregisterNotification", "xChannelSyncState",
};

}  // namespace entries
