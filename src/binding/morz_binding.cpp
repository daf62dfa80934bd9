/*
** The driver binding: loads the driver library, binds its 58 entries into
** DriverEntryTable and forwards every driver operation through that table.
*/
#include "morz_driver.h"

#include <cstring>

DriverEntryTable g_tDriverEntryTable;  /* zero at process start: unbound */

namespace {

/* The library's file name, UTF-16, without a directory. */
constexpr char16_t kszDriverFileName[] = u"morZRTX64Drv.rtdll";

/* True when every slot from 1 to 58 is named exactly once in the order. */
constexpr bool IsPermutation(const DriverLookupOrder& tOrder) {
    bool abSlotSeen[MORZ_ENTRY_COUNT + 1] = {};
    for (uint32_t i = 0; i < MORZ_ENTRY_COUNT; i++) {
        uint32_t ulSlot = tOrder.at[i].ulSlot;
        if (tOrder.at[i].szName == nullptr || ulSlot < 1 || ulSlot > MORZ_ENTRY_COUNT || abSlotSeen[ulSlot]) {
            return false;
        }
        abSlotSeen[ulSlot] = true;
    }
    return true;
}
static_assert(IsPermutation(g_tDriverLookupOrder), "the entry list must give each slot and each rank once");

/*
** The one conversion from the loader's neutral function type to an entry's
** own type. RtProc is void(*)(void), which converts to any function pointer
** type without a cast-function-type warning; all other casts stay checked.
*/
template <typename TPfn>
TPfn EntryCast(RtProc pfn) {
    return reinterpret_cast<TPfn>(pfn);
}

/* Clear every slot: the unbound state. */
void ClearTable(void) {
    std::memset(&g_tDriverEntryTable, 0, sizeof(g_tDriverEntryTable));
}

} // namespace

uint32_t morZInitDriver(DriverInitRecord* ptInit) {
    g_tDriverEntryTable.hLibrary = LoadLibraryW(kszDriverFileName);
    if (g_tDriverEntryTable.hLibrary == nullptr) {
        RtPrintf("ERROR: Loading morzRTXDrv.dll: %d\n", static_cast<int>(GetLastError()));
        return ERR_LIBRARY_LOAD;
    }

    for (uint32_t i = 0; i < MORZ_ENTRY_COUNT; i++) {
        const DriverEntryName& tName = g_tDriverLookupOrder.at[i];
        RtProc pfnEntry = GetProcAddress(g_tDriverEntryTable.hLibrary, tName.szName);
        g_tDriverEntryTable.apfnEntry[tName.ulSlot - 1] = pfnEntry;
        if (pfnEntry == nullptr) {
            RtPrintf("ERROR: Loading functions from morzRTXDrv.dll: %d\n", static_cast<int>(GetLastError()));
            FreeLibrary(g_tDriverEntryTable.hLibrary);
            ClearTable();
            return ERR_LIBRARY_LOAD;
        }
    }

    PFN_morZInitDriver pfnInit = EntryCast<PFN_morZInitDriver>(g_tDriverEntryTable.apfnEntry[MORZ_SLOT_morZInitDriver - 1]);
    return pfnInit(ptInit);
}

uint32_t morZDeinitDriver(void) {
    RtProc pfnSlot = g_tDriverEntryTable.apfnEntry[MORZ_SLOT_morZDeinitDriver - 1];
    if (pfnSlot == nullptr) {
        return ERR_ENTRY_MISSING;
    }
    uint32_t lRet = EntryCast<PFN_morZDeinitDriver>(pfnSlot)();
    if (lRet == 0) {
        FreeLibrary(g_tDriverEntryTable.hLibrary);
        ClearTable();
    }
    return lRet;
}

/* The forwarders. Each reads its slot once, as one pointer-size value, so
** that a callback thread calling through the table sees a whole address. */
#define MORZ_DEFINE_FORWARDER(ulSlot, ulRank, name, params, args) \
    uint32_t name params { \
        RtProc pfnSlot = g_tDriverEntryTable.apfnEntry[(ulSlot) - 1]; \
        if (pfnSlot == nullptr) { \
            return ERR_ENTRY_MISSING; \
        } \
        return EntryCast<PFN_##name>(pfnSlot) args; \
    }
MORZ_FORWARDED_ENTRIES(MORZ_DEFINE_FORWARDER)
#undef MORZ_DEFINE_FORWARDER
