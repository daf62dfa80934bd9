/*
** The driver library's interface as the system uses it: status codes,
** constants, the 58 entries and the table that binds them.
**
** Every entry is declared once, in MORZ_DRIVER_ENTRIES below. The table's
** slots, the order in which the names are looked up and the forwarders
** that the rest of the system calls are all derived from that one list.
*/
#ifndef MORZ_DRIVER_H
#define MORZ_DRIVER_H

#include "../platform/rt_platform.h"

#include <cstddef>
#include <cstdint>

/* Opaque handle written by the driver's open calls; 0 means none. */
typedef void* MORZ_HANDLE;

/* A notification callback: notification number, a value and a pointer
** supplied by the driver, and the user pointer given at registration. */
typedef void (*MORZ_NOTIFY_CALLBACK)(uint32_t ulNotification, uint32_t ulDataLen, void* pvData, void* pvUser);

/* Records exchanged with the driver; each is defined by its owner. */
struct DriverInitRecord;
struct DriverInfoRecord;
struct BoardInfoRecord;
struct ChannelInfoRecord;
struct SystemInfoBlock;
struct MailboxPacket;

/* Status codes of the binding itself. */
constexpr uint32_t ERR_ENTRY_MISSING = 0x800A0011u;  /* a forwarder found its slot unbound */
constexpr uint32_t ERR_LIBRARY_LOAD  = 0x800B0031u;  /* the library or an entry could not be bound */

/* Driver constants that the system passes. */
constexpr uint32_t MORZ_NOTIFY_RX_MBX_FULL   = 1;   /* notification numbers */
constexpr uint32_t MORZ_NOTIFY_TX_MBX_EMPTY  = 2;
constexpr uint32_t MORZ_NOTIFY_PD0_IN        = 3;
constexpr uint32_t MORZ_NOTIFY_PD1_IN        = 4;
constexpr uint32_t MORZ_NOTIFY_PD0_OUT       = 5;
constexpr uint32_t MORZ_NOTIFY_PD1_OUT       = 6;
constexpr uint32_t MORZ_NOTIFY_SYNC          = 7;
constexpr uint32_t MORZ_HOST_STATE_NOT_READY = 0;   /* commands of xChannelHostState */
constexpr uint32_t MORZ_HOST_STATE_READY     = 1;
constexpr uint32_t MORZ_HOST_STATE_READ      = 2;
constexpr uint32_t MORZ_BUS_STATE_OFF        = 0;   /* commands of xChannelBusState */
constexpr uint32_t MORZ_BUS_STATE_ON         = 1;
constexpr uint32_t SYSDEV_INFO_SYSTEM_BLOCK  = 2;   /* command of xSysdeviceInfo */
constexpr uint32_t BLOCK_CMD_READ            = 1;   /* commands of the three block entries */
constexpr uint32_t BLOCK_CMD_WRITE           = 2;
constexpr uint32_t SYNC_CMD_SIGNAL           = 2;   /* command of xChannelSyncState */

/*
** The 58 entries of the driver library, in slot order:
**   X(slot, lookup rank, name, (parameters), (arguments))
** The slot is the entry's place in DriverEntryTable (slot 0 holds the
** library); the rank is its place in the lookup order of morZInitDriver.
** Parameters of entries that the system never calls keep only their
** order and widths. Slots 1 and 2 are the library's own initialise and
** de-initialise; slots 3 to 58 are forwarded as they are.
*/
#define MORZ_LIFECYCLE_ENTRIES(X) \
    X( 1,  1, morZInitDriver, (DriverInitRecord* ptInit), (ptInit)) \
    X( 2,  4, morZDeinitDriver, (void), ())

#define MORZ_FORWARDED_ENTRIES(X) \
    X( 3,  2, morZGetDriverVersion, (char* szVersion, uint32_t ulSize), (szVersion, ulSize)) \
    X( 4,  3, morZFindDevice, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X( 5,  5, xDriverOpen, (MORZ_HANDLE* phDriver), (phDriver)) \
    X( 6,  6, xDriverClose, (MORZ_HANDLE hDriver), (hDriver)) \
    X( 7,  7, xDriverGetInformation, (MORZ_HANDLE hDriver, uint32_t ulSize, DriverInfoRecord* ptInfo), (hDriver, ulSize, ptInfo)) \
    X( 8,  8, xDriverGetErrorDescription, (uint32_t ulError, char* szBuffer, uint32_t ulBufferLen), (ulError, szBuffer, ulBufferLen)) \
    X( 9,  9, xDriverEnumBoards, (MORZ_HANDLE hDriver, uint32_t ulBoard, uint32_t ulSize, BoardInfoRecord* ptBoard), (hDriver, ulBoard, ulSize, ptBoard)) \
    X(10, 10, xDriverEnumChannels, (MORZ_HANDLE hDriver, uint32_t ulBoard, uint32_t ulChannel, uint32_t ulSize, ChannelInfoRecord* ptChannel), (hDriver, ulBoard, ulChannel, ulSize, ptChannel)) \
    X(11, 11, xDriverMemoryPointer, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4), (pv1, ul2, ul3, pv4)) \
    X(12, 12, xDriverRestartDevice, (void* pv1, void* pv2, void* pv3), (pv1, pv2, pv3)) \
    X(13, 13, xSysdeviceOpen, (MORZ_HANDLE hDriver, const char* szBoard, MORZ_HANDLE* phSysdevice), (hDriver, szBoard, phSysdevice)) \
    X(14, 14, xSysdeviceClose, (MORZ_HANDLE hSysdevice), (hSysdevice)) \
    X(15, 15, xSysdeviceGetMBXState, (MORZ_HANDLE hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount), (hSysdevice, pulRecvCount, pulSendCount)) \
    X(16, 16, xSysdevicePutPacket, (MORZ_HANDLE hSysdevice, MailboxPacket* ptPacket, uint32_t ulTimeout), (hSysdevice, ptPacket, ulTimeout)) \
    X(17, 17, xSysdeviceGetPacket, (MORZ_HANDLE hSysdevice, uint32_t ulSize, MailboxPacket* ptPacket, uint32_t ulTimeout), (hSysdevice, ulSize, ptPacket, ulTimeout)) \
    X(18, 18, xSysdeviceInfo, (MORZ_HANDLE hSysdevice, uint32_t ulCmd, uint32_t ulSize, SystemInfoBlock* ptInfo), (hSysdevice, ulCmd, ulSize, ptInfo)) \
    X(19, 19, xSysdeviceFindFirstFile, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5), (pv1, ul2, pv3, pv4, pv5)) \
    X(20, 20, xSysdeviceFindNextFile, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5), (pv1, ul2, pv3, pv4, pv5)) \
    X(21, 21, xSysdeviceDownload, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, uint32_t ul6, void* pv7, void* pv8, void* pv9), (pv1, ul2, ul3, pv4, pv5, ul6, pv7, pv8, pv9)) \
    X(22, 22, xSysdeviceUpload, (void* pv1, uint32_t ul2, uint32_t ul3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8, void* pv9), (pv1, ul2, ul3, pv4, pv5, pv6, pv7, pv8, pv9)) \
    X(23, 23, xSysdeviceReset, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(24, 24, xSysdeviceBootstart, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(25, 25, xSysdeviceExtendedMemory, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(26, 26, xChannelOpen, (MORZ_HANDLE hDriver, const char* szBoard, uint32_t ulChannel, MORZ_HANDLE* phChannel), (hDriver, szBoard, ulChannel, phChannel)) \
    X(27, 27, xChannelClose, (MORZ_HANDLE hChannel), (hChannel)) \
    X(28, 33, xChannelFindFirstFile, (void* pv1, void* pv2, void* pv3, void* pv4), (pv1, pv2, pv3, pv4)) \
    X(29, 34, xChannelFindNextFile, (void* pv1, void* pv2, void* pv3, void* pv4), (pv1, pv2, pv3, pv4)) \
    X(30, 35, xChannelDownload, (void* pv1, uint32_t ul2, void* pv3, void* pv4, uint32_t ul5, void* pv6, void* pv7, void* pv8), (pv1, ul2, pv3, pv4, ul5, pv6, pv7, pv8)) \
    X(31, 36, xChannelUpload, (void* pv1, uint32_t ul2, void* pv3, void* pv4, void* pv5, void* pv6, void* pv7, void* pv8), (pv1, ul2, pv3, pv4, pv5, pv6, pv7, pv8)) \
    X(32, 30, xChannelGetMBXState, (void* pv1, void* pv2, void* pv3), (pv1, pv2, pv3)) \
    X(33, 28, xChannelPutPacket, (MORZ_HANDLE hChannel, MailboxPacket* ptPacket, uint32_t ulTimeout), (hChannel, ptPacket, ulTimeout)) \
    X(34, 29, xChannelGetPacket, (MORZ_HANDLE hChannel, uint32_t ulSize, MailboxPacket* ptPacket, uint32_t ulTimeout), (hChannel, ulSize, ptPacket, ulTimeout)) \
    X(35, 37, xChannelGetSendPacket, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(36, 38, xChannelConfigLock, (void* pv1, uint32_t ul2, void* pv3, uint32_t ul4), (pv1, ul2, pv3, ul4)) \
    X(37, 39, xChannelReset, (void* pv1, uint32_t ul2, uint32_t ul3), (pv1, ul2, ul3)) \
    X(38, 40, xChannelInfo, (MORZ_HANDLE hChannel, uint32_t ulSize, ChannelInfoRecord* ptInfo), (hChannel, ulSize, ptInfo)) \
    X(39, 41, xChannelWatchdog, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(40, 42, xChannelHostState, (MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout), (hChannel, ulCmd, pulState, ulTimeout)) \
    X(41, 43, xChannelBusState, (MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t* pulState, uint32_t ulTimeout), (hChannel, ulCmd, pulState, ulTimeout)) \
    X(42, 44, xChannelDMAState, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(43, 45, xChannelIOInfo, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, void* pv5), (pv1, ul2, ul3, ul4, pv5)) \
    X(44, 31, xChannelIORead, (MORZ_HANDLE hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData, uint32_t ulTimeout), (hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout)) \
    X(45, 32, xChannelIOWrite, (MORZ_HANDLE hChannel, uint32_t ulArea, uint32_t ulOffset, uint32_t ulLength, void* pvData, uint32_t ulTimeout), (hChannel, ulArea, ulOffset, ulLength, pvData, ulTimeout)) \
    X(46, 46, xChannelIOReadSendData, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, void* pv5), (pv1, ul2, ul3, ul4, pv5)) \
    X(47, 47, xChannelControlBlock, (MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData)) \
    X(48, 48, xChannelCommonStatusBlock, (MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData)) \
    X(49, 49, xChannelExtendedStatusBlock, (MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t ulOffset, uint32_t ulLength, void* pvData), (hChannel, ulCmd, ulOffset, ulLength, pvData)) \
    X(50, 50, xChannelUserBlock, (void* pv1, uint32_t ul2, uint32_t ul3, uint32_t ul4, uint32_t ul5, void* pv6), (pv1, ul2, ul3, ul4, ul5, pv6)) \
    X(51, 51, xChannelPLCMemoryPtr, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(52, 52, xChannelPLCIsReadReady, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(53, 53, xChannelPLCIsWriteReady, (void* pv1, uint32_t ul2, void* pv3), (pv1, ul2, pv3)) \
    X(54, 54, xChannelPLCActivateWrite, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(55, 55, xChannelPLCActivateRead, (void* pv1, uint32_t ul2), (pv1, ul2)) \
    X(56, 56, xChannelRegisterNotification, (MORZ_HANDLE hChannel, uint32_t ulNotification, MORZ_NOTIFY_CALLBACK pfnCallback, void* pvUser), (hChannel, ulNotification, pfnCallback, pvUser)) \
    X(57, 57, xChannelUnregisterNotification, (MORZ_HANDLE hChannel, uint32_t ulNotification), (hChannel, ulNotification)) \
    X(58, 58, xChannelSyncState, (MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t ulTimeout, uint32_t* pulValue), (hChannel, ulCmd, ulTimeout, pulValue))

#define MORZ_DRIVER_ENTRIES(X) MORZ_LIFECYCLE_ENTRIES(X) MORZ_FORWARDED_ENTRIES(X)

/* The library's function types, one per entry: PFN_<name>. */
#define MORZ_DECLARE_PFN(ulSlot, ulRank, name, params, args) typedef uint32_t (*PFN_##name) params;
MORZ_DRIVER_ENTRIES(MORZ_DECLARE_PFN)
#undef MORZ_DECLARE_PFN

/* Slot numbers by name: MORZ_SLOT_<name>. */
enum : uint32_t {
#define MORZ_DECLARE_SLOT(ulSlot, ulRank, name, params, args) MORZ_SLOT_##name = ulSlot,
    MORZ_DRIVER_ENTRIES(MORZ_DECLARE_SLOT)
#undef MORZ_DECLARE_SLOT
    MORZ_ENTRY_COUNT = 58
};

/*
** The process-wide binding table: slot 0 holds the loaded library, slots 1
** to 58 the entries' addresses (apfnEntry[slot - 1]). Either every slot is
** null (unbound) or all are set (bound); only morZInitDriver and
** morZDeinitDriver write it, on the main thread, and nothing else.
*/
struct DriverEntryTable {
    RtModule hLibrary;                    /* slot 0: library, null while not loaded */
    RtProc   apfnEntry[MORZ_ENTRY_COUNT]; /* slots 1..58: entry addresses, null while unbound */
};
static_assert(sizeof(DriverEntryTable) == 472, "59 pointer-size slots");
static_assert(offsetof(DriverEntryTable, apfnEntry) == 8, "slot 1 follows slot 0");

extern DriverEntryTable g_tDriverEntryTable;

/* One entry of the lookup order: the slot to fill and the name to find. */
struct DriverEntryName {
    uint32_t    ulSlot;  /* 1..58 */
    const char* szName;  /* exported name */
};

/* The 58 names in the order in which morZInitDriver looks them up,
** derived from the entry list by rank. */
struct DriverLookupOrder {
    DriverEntryName at[MORZ_ENTRY_COUNT];
};

constexpr DriverLookupOrder BuildDriverLookupOrder(void) {
    DriverLookupOrder tOrder{};
#define MORZ_PLACE_BY_RANK(ulSlot, ulRank, name, params, args) tOrder.at[(ulRank) - 1] = DriverEntryName{ulSlot, #name};
    MORZ_DRIVER_ENTRIES(MORZ_PLACE_BY_RANK)
#undef MORZ_PLACE_BY_RANK
    return tOrder;
}

inline constexpr DriverLookupOrder g_tDriverLookupOrder = BuildDriverLookupOrder();

/*
** Load the driver library, bind all 58 entries and call the library's own
** morZInitDriver with ptInit unchanged. Call once, before any other entry.
** Returns the library's status, whatever it is (the table stays bound),
** or ERR_LIBRARY_LOAD after printing why the library or an entry could not
** be bound (the table is then all null and the library unloaded).
*/
uint32_t morZInitDriver(DriverInitRecord* ptInit);

/*
** Call the library's own morZDeinitDriver and, when it returns 0, unload
** the library and clear the table. Returns the library's status, or
** ERR_ENTRY_MISSING (touching nothing) when the table is not bound.
*/
uint32_t morZDeinitDriver(void);

/* The forwarders: each calls its entry with its arguments unchanged and
** returns the library's status, or ERR_ENTRY_MISSING, touching nothing,
** while the entry is not bound. */
#define MORZ_DECLARE_FORWARDER(ulSlot, ulRank, name, params, args) uint32_t name params;
MORZ_FORWARDED_ENTRIES(MORZ_DECLARE_FORWARDER)
#undef MORZ_DECLARE_FORWARDER

#endif /* MORZ_DRIVER_H */
