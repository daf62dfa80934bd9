// The hostile driver: a fuzz target that runs the whole series in-process
// against a driver whose every answer comes from the fuzzer's bytes.
//
// Each call may first fire one of the callbacks registered on an open
// channel (any notification number, value and pointer, the registration's
// own user pointer), then takes its status from the input and fills every
// record and buffer it is given, to the full size the caller names, with
// input bytes: texts need not end with a NUL, packet lengths and counts
// may be anything. The driver keeps its side of the contract in what it
// calls back (only registrations in force on open channels) and checks
// the system's side: every handle the system passes or closes must be one
// it opened and has not closed, and nothing stays open when the run ends.
//
// Output is formatted (so that over-long reads show) and thrown away; the
// platform's loader serves this driver's entries and ExitProcess jumps
// back out of MorzMain. The same file builds with libFuzzer (clang) and,
// for replaying saved inputs in the normal test suite, with any compiler.
#include "binding/morz_driver.h"
#include "main_runner.h"
#include "platform/rt_platform.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- the fuzzer's bytes -------------------------------------------------

const uint8_t* g_pbInput = nullptr;
size_t g_nInput = 0;

// Once the input is used up every call fails, so that any loop that runs
// until the driver refuses comes to an end.
constexpr uint32_t kExhaustedStatus = 0xC0DEFFFFu;

bool Exhausted() { return g_nInput == 0; }

uint8_t Take8() {
    if (g_nInput == 0) return 0;
    uint8_t b = *g_pbInput;
    g_pbInput++;
    g_nInput--;
    return b;
}

uint32_t Take32() {
    uint32_t ul = 0;
    for (int i = 0; i < 4; i++) ul |= static_cast<uint32_t>(Take8()) << (8 * i);
    return ul;
}

uint64_t Take64() {
    uint64_t ull = Take32();
    return ull | (static_cast<uint64_t>(Take32()) << 32);
}

// Mostly success; otherwise any status, 0 included.
uint32_t TakeStatus() {
    if (Exhausted()) return kExhaustedStatus;
    uint8_t b = Take8();
    return b < 0xC0 ? 0 : Take32();
}

// Fill a record or buffer to its full size. One byte chooses the mode:
// raw input bytes, input bytes with no NUL anywhere (unterminated texts),
// or one repeated byte (long runs cost the fuzzer nothing).
void Fill(void* pv, uint32_t ulSize) {
    if (pv == nullptr || ulSize == 0) return;
    uint8_t* pb = static_cast<uint8_t*>(pv);
    uint8_t bMode = Take8();
    if (bMode % 3 == 2) {
        std::memset(pb, Take8(), ulSize);
        return;
    }
    for (uint32_t i = 0; i < ulSize; i++) {
        uint8_t b = Take8();
        if (bMode % 3 == 1 && b == 0) b = 'A';
        pb[i] = b;
    }
}

void Fill32(uint32_t* pul) {
    if (pul != nullptr) *pul = Take32();
}

// ---- the contract the system owes the driver ----------------------------

[[noreturn]] void Broken(const char* szWhat, const char* szEntry) {
    std::fprintf(stderr, "hostile driver: the system broke the contract: %s (%s)\n", szWhat, szEntry);
    std::abort();
}

enum HandleKind { kKindDriver = 1, kKindSysdevice, kKindChannel };

struct OpenHandle {
    uintptr_t uh;     // 0: free slot
    HandleKind eKind;
};

constexpr size_t kMaxHandles = 64;
OpenHandle g_aHandles[kMaxHandles];
uintptr_t g_uhNext = 0;

MORZ_HANDLE NewHandle(HandleKind eKind) {
    for (OpenHandle& t : g_aHandles) {
        if (t.uh == 0) {
            g_uhNext += 0x100;
            t.uh = g_uhNext;
            t.eKind = eKind;
            return reinterpret_cast<MORZ_HANDLE>(t.uh);
        }
    }
    Broken("too many handles open at once", "open");
}

OpenHandle* FindHandle(MORZ_HANDLE h, HandleKind eKind) {
    for (OpenHandle& t : g_aHandles) {
        if (t.uh != 0 && t.uh == reinterpret_cast<uintptr_t>(h) && t.eKind == eKind) return &t;
    }
    return nullptr;
}

void RequireOpen(MORZ_HANDLE h, HandleKind eKind, const char* szEntry) {
    if (FindHandle(h, eKind) == nullptr) Broken("call with a handle that is not open", szEntry);
}

struct Registration {
    MORZ_HANDLE hChannel;             // null: free slot
    uint32_t ulNotification;
    MORZ_NOTIFY_CALLBACK pfnCallback;
    void* pvUser;
};

constexpr size_t kMaxRegistrations = 16;
Registration g_aRegistrations[kMaxRegistrations];
int g_iCallbackDepth = 0;

void RemoveRegistrations(MORZ_HANDLE hChannel, bool bAll, uint32_t ulNotification) {
    for (Registration& t : g_aRegistrations) {
        if (t.hChannel == hChannel && (bAll || t.ulNotification == ulNotification)) t = Registration{};
    }
}

// Maybe call one registration's callback, as a driver may from within any
// call; callbacks do not nest.
void MaybeCallBack() {
    if (g_iCallbackDepth > 0 || Exhausted()) return;
    size_t n = 0;
    for (const Registration& t : g_aRegistrations) n += t.hChannel != nullptr;
    if (n == 0) return;
    uint8_t b = Take8();
    if ((b & 0x80) == 0) return;
    size_t iPick = (b & 0x7F) % n;
    for (const Registration& t : g_aRegistrations) {
        if (t.hChannel == nullptr) continue;
        if (iPick-- != 0) continue;
        Registration tCopy = t;
        uint32_t ulNotification = Take32();
        uint32_t ulValue = Take32();
        void* pvData = reinterpret_cast<void*>(static_cast<uintptr_t>(Take64()));
        g_iCallbackDepth++;
        tCopy.pfnCallback(ulNotification, ulValue, pvData, tCopy.pvUser);
        g_iCallbackDepth--;
        return;
    }
}

// ---- the driver's entries ----------------------------------------------

// Every entry starts the same way: maybe a callback, then the status.
#define HOSTILE_BEGIN() \
    MaybeCallBack();    \
    uint32_t ulStatus = TakeStatus()

uint32_t H_morZInitDriver(DriverInitRecord*) { HOSTILE_BEGIN(); return ulStatus; }
uint32_t H_morZDeinitDriver(void) { HOSTILE_BEGIN(); return ulStatus; }
uint32_t H_morZGetDriverVersion(char* szVersion, uint32_t ulSize) { HOSTILE_BEGIN(); Fill(szVersion, ulSize); return ulStatus; }

uint32_t H_xDriverOpen(MORZ_HANDLE* phDriver) {
    HOSTILE_BEGIN();
    if (ulStatus == 0) {
        *phDriver = NewHandle(kKindDriver);
    } else {
        Fill(phDriver, sizeof(*phDriver));  // a failed open may leave anything there
    }
    return ulStatus;
}

uint32_t H_xDriverClose(MORZ_HANDLE hDriver) {
    HOSTILE_BEGIN();
    OpenHandle* pt = FindHandle(hDriver, kKindDriver);
    if (pt == nullptr) Broken("close of a handle that is not open", "xDriverClose");
    *pt = OpenHandle{};
    return ulStatus;
}

uint32_t H_xDriverGetInformation(MORZ_HANDLE hDriver, uint32_t ulSize, DriverInfoRecord* ptInfo) {
    RequireOpen(hDriver, kKindDriver, "xDriverGetInformation");
    HOSTILE_BEGIN();
    Fill(ptInfo, ulSize);
    return ulStatus;
}

uint32_t H_xDriverGetErrorDescription(uint32_t, char* szBuffer, uint32_t ulBufferLen) {
    HOSTILE_BEGIN();
    Fill(szBuffer, ulBufferLen);
    return ulStatus;
}

uint32_t H_xDriverEnumBoards(MORZ_HANDLE hDriver, uint32_t, uint32_t ulSize, BoardInfoRecord* ptBoard) {
    RequireOpen(hDriver, kKindDriver, "xDriverEnumBoards");
    HOSTILE_BEGIN();
    Fill(ptBoard, ulSize);
    return ulStatus;
}

uint32_t H_xDriverEnumChannels(MORZ_HANDLE hDriver, uint32_t, uint32_t, uint32_t ulSize, ChannelInfoRecord* ptChannel) {
    RequireOpen(hDriver, kKindDriver, "xDriverEnumChannels");
    HOSTILE_BEGIN();
    Fill(ptChannel, ulSize);
    return ulStatus;
}

uint32_t H_xSysdeviceOpen(MORZ_HANDLE hDriver, const char*, MORZ_HANDLE* phSysdevice) {
    RequireOpen(hDriver, kKindDriver, "xSysdeviceOpen");
    HOSTILE_BEGIN();
    if (ulStatus == 0) {
        *phSysdevice = NewHandle(kKindSysdevice);
    } else {
        Fill(phSysdevice, sizeof(*phSysdevice));
    }
    return ulStatus;
}

uint32_t H_xSysdeviceClose(MORZ_HANDLE hSysdevice) {
    HOSTILE_BEGIN();
    OpenHandle* pt = FindHandle(hSysdevice, kKindSysdevice);
    if (pt == nullptr) Broken("close of a handle that is not open", "xSysdeviceClose");
    *pt = OpenHandle{};
    return ulStatus;
}

uint32_t H_xSysdeviceGetMBXState(MORZ_HANDLE hSysdevice, uint32_t* pulRecvCount, uint32_t* pulSendCount) {
    RequireOpen(hSysdevice, kKindSysdevice, "xSysdeviceGetMBXState");
    HOSTILE_BEGIN();
    Fill32(pulRecvCount);
    Fill32(pulSendCount);
    return ulStatus;
}

uint32_t H_xSysdevicePutPacket(MORZ_HANDLE hSysdevice, MailboxPacket*, uint32_t) {
    RequireOpen(hSysdevice, kKindSysdevice, "xSysdevicePutPacket");
    HOSTILE_BEGIN();
    return ulStatus;
}

uint32_t H_xSysdeviceGetPacket(MORZ_HANDLE hSysdevice, uint32_t ulSize, MailboxPacket* ptPacket, uint32_t) {
    RequireOpen(hSysdevice, kKindSysdevice, "xSysdeviceGetPacket");
    HOSTILE_BEGIN();
    Fill(ptPacket, ulSize);
    return ulStatus;
}

uint32_t H_xSysdeviceInfo(MORZ_HANDLE hSysdevice, uint32_t, uint32_t ulSize, SystemInfoBlock* ptInfo) {
    RequireOpen(hSysdevice, kKindSysdevice, "xSysdeviceInfo");
    HOSTILE_BEGIN();
    Fill(ptInfo, ulSize);
    return ulStatus;
}

uint32_t H_xChannelOpen(MORZ_HANDLE hDriver, const char*, uint32_t, MORZ_HANDLE* phChannel) {
    RequireOpen(hDriver, kKindDriver, "xChannelOpen");
    HOSTILE_BEGIN();
    if (ulStatus == 0) {
        *phChannel = NewHandle(kKindChannel);
    } else {
        Fill(phChannel, sizeof(*phChannel));
    }
    return ulStatus;
}

uint32_t H_xChannelClose(MORZ_HANDLE hChannel) {
    HOSTILE_BEGIN();
    OpenHandle* pt = FindHandle(hChannel, kKindChannel);
    if (pt == nullptr) Broken("close of a handle that is not open", "xChannelClose");
    // No callback of this channel is made after its close.
    RemoveRegistrations(hChannel, true, 0);
    *pt = OpenHandle{};
    return ulStatus;
}

uint32_t H_xChannelPutPacket(MORZ_HANDLE hChannel, MailboxPacket*, uint32_t) {
    RequireOpen(hChannel, kKindChannel, "xChannelPutPacket");
    HOSTILE_BEGIN();
    return ulStatus;
}

uint32_t H_xChannelGetPacket(MORZ_HANDLE hChannel, uint32_t ulSize, MailboxPacket* ptPacket, uint32_t) {
    RequireOpen(hChannel, kKindChannel, "xChannelGetPacket");
    HOSTILE_BEGIN();
    Fill(ptPacket, ulSize);
    return ulStatus;
}

uint32_t H_xChannelInfo(MORZ_HANDLE hChannel, uint32_t ulSize, ChannelInfoRecord* ptInfo) {
    RequireOpen(hChannel, kKindChannel, "xChannelInfo");
    HOSTILE_BEGIN();
    Fill(ptInfo, ulSize);
    return ulStatus;
}

uint32_t H_xChannelHostState(MORZ_HANDLE hChannel, uint32_t, uint32_t* pulState, uint32_t) {
    RequireOpen(hChannel, kKindChannel, "xChannelHostState");
    HOSTILE_BEGIN();
    Fill32(pulState);
    return ulStatus;
}

uint32_t H_xChannelBusState(MORZ_HANDLE hChannel, uint32_t, uint32_t* pulState, uint32_t) {
    RequireOpen(hChannel, kKindChannel, "xChannelBusState");
    HOSTILE_BEGIN();
    Fill32(pulState);
    return ulStatus;
}

uint32_t H_xChannelIORead(MORZ_HANDLE hChannel, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
    RequireOpen(hChannel, kKindChannel, "xChannelIORead");
    HOSTILE_BEGIN();
    Fill(pvData, ulLength);
    return ulStatus;
}

uint32_t H_xChannelIOWrite(MORZ_HANDLE hChannel, uint32_t, uint32_t, uint32_t, void*, uint32_t) {
    RequireOpen(hChannel, kKindChannel, "xChannelIOWrite");
    HOSTILE_BEGIN();
    return ulStatus;
}

// The three block entries: a read fills the buffer, a write only takes it.
uint32_t BlockCall(const char* szEntry, MORZ_HANDLE hChannel, uint32_t ulCmd, uint32_t ulLength, void* pvData) {
    RequireOpen(hChannel, kKindChannel, szEntry);
    HOSTILE_BEGIN();
    if (ulCmd == BLOCK_CMD_READ) Fill(pvData, ulLength);
    return ulStatus;
}

uint32_t H_xChannelControlBlock(MORZ_HANDLE h, uint32_t ulCmd, uint32_t, uint32_t ulLength, void* pv) {
    return BlockCall("xChannelControlBlock", h, ulCmd, ulLength, pv);
}
uint32_t H_xChannelCommonStatusBlock(MORZ_HANDLE h, uint32_t ulCmd, uint32_t, uint32_t ulLength, void* pv) {
    return BlockCall("xChannelCommonStatusBlock", h, ulCmd, ulLength, pv);
}
uint32_t H_xChannelExtendedStatusBlock(MORZ_HANDLE h, uint32_t ulCmd, uint32_t, uint32_t ulLength, void* pv) {
    return BlockCall("xChannelExtendedStatusBlock", h, ulCmd, ulLength, pv);
}

uint32_t H_xChannelRegisterNotification(MORZ_HANDLE hChannel, uint32_t ulNotification, MORZ_NOTIFY_CALLBACK pfnCallback, void* pvUser) {
    RequireOpen(hChannel, kKindChannel, "xChannelRegisterNotification");
    HOSTILE_BEGIN();
    if (ulStatus != 0) return ulStatus;
    RemoveRegistrations(hChannel, false, ulNotification);
    for (Registration& t : g_aRegistrations) {
        if (t.hChannel == nullptr) {
            t = Registration{hChannel, ulNotification, pfnCallback, pvUser};
            return ulStatus;
        }
    }
    Broken("too many registrations", "xChannelRegisterNotification");
}

uint32_t H_xChannelUnregisterNotification(MORZ_HANDLE hChannel, uint32_t ulNotification) {
    RequireOpen(hChannel, kKindChannel, "xChannelUnregisterNotification");
    // Whatever the status, the registration is no longer called.
    RemoveRegistrations(hChannel, false, ulNotification);
    HOSTILE_BEGIN();
    return ulStatus;
}

uint32_t H_xChannelSyncState(MORZ_HANDLE hChannel, uint32_t, uint32_t, uint32_t* pulValue) {
    RequireOpen(hChannel, kKindChannel, "xChannelSyncState");
    HOSTILE_BEGIN();
    Fill32(pulValue);
    return ulStatus;
}

// Entries the system does not use answer with a status only.
#define HOSTILE_PLAIN(ulSlot, ulRank, name, params, args) \
    uint32_t H_##name params {                              \
        HOSTILE_BEGIN();                                    \
        return ulStatus;                                    \
    }
#define HOSTILE_UNUSED(X)                                                                              \
    X(0, 0, morZFindDevice, (void*, uint32_t), ())                                                     \
    X(0, 0, xDriverMemoryPointer, (void*, uint32_t, uint32_t, void*), ())                              \
    X(0, 0, xDriverRestartDevice, (void*, void*, void*), ())                                           \
    X(0, 0, xSysdeviceFindFirstFile, (void*, uint32_t, void*, void*, void*), ())                       \
    X(0, 0, xSysdeviceFindNextFile, (void*, uint32_t, void*, void*, void*), ())                        \
    X(0, 0, xSysdeviceDownload, (void*, uint32_t, uint32_t, void*, void*, uint32_t, void*, void*, void*), ()) \
    X(0, 0, xSysdeviceUpload, (void*, uint32_t, uint32_t, void*, void*, void*, void*, void*, void*), ()) \
    X(0, 0, xSysdeviceReset, (void*, uint32_t), ())                                                    \
    X(0, 0, xSysdeviceBootstart, (void*, uint32_t), ())                                                \
    X(0, 0, xSysdeviceExtendedMemory, (void*, uint32_t, void*), ())                                    \
    X(0, 0, xChannelFindFirstFile, (void*, void*, void*, void*), ())                                   \
    X(0, 0, xChannelFindNextFile, (void*, void*, void*, void*), ())                                    \
    X(0, 0, xChannelDownload, (void*, uint32_t, void*, void*, uint32_t, void*, void*, void*), ())      \
    X(0, 0, xChannelUpload, (void*, uint32_t, void*, void*, void*, void*, void*, void*), ())           \
    X(0, 0, xChannelGetMBXState, (void*, void*, void*), ())                                            \
    X(0, 0, xChannelGetSendPacket, (void*, uint32_t, void*), ())                                       \
    X(0, 0, xChannelConfigLock, (void*, uint32_t, void*, uint32_t), ())                                \
    X(0, 0, xChannelReset, (void*, uint32_t, uint32_t), ())                                            \
    X(0, 0, xChannelWatchdog, (void*, uint32_t, void*), ())                                            \
    X(0, 0, xChannelDMAState, (void*, uint32_t, void*), ())                                            \
    X(0, 0, xChannelIOInfo, (void*, uint32_t, uint32_t, uint32_t, void*), ())                          \
    X(0, 0, xChannelIOReadSendData, (void*, uint32_t, uint32_t, uint32_t, void*), ())                  \
    X(0, 0, xChannelUserBlock, (void*, uint32_t, uint32_t, uint32_t, uint32_t, void*), ())             \
    X(0, 0, xChannelPLCMemoryPtr, (void*, uint32_t, void*), ())                                        \
    X(0, 0, xChannelPLCIsReadReady, (void*, uint32_t, void*), ())                                      \
    X(0, 0, xChannelPLCIsWriteReady, (void*, uint32_t, void*), ())                                     \
    X(0, 0, xChannelPLCActivateWrite, (void*, uint32_t), ())                                           \
    X(0, 0, xChannelPLCActivateRead, (void*, uint32_t), ())
HOSTILE_UNUSED(HOSTILE_PLAIN)
#undef HOSTILE_PLAIN

// The loader's view: every entry by name, typed as the binding expects it
// (a mismatch with the entry list fails to compile here).
struct EntryAddress {
    const char* szName;
    RtProc pfn;
};

#define HOSTILE_ADDRESS(ulSlot, ulRank, name, params, args) \
    {#name, reinterpret_cast<RtProc>(static_cast<PFN_##name>(&H_##name))},
const EntryAddress kaEntries[] = {MORZ_DRIVER_ENTRIES(HOSTILE_ADDRESS)};
#undef HOSTILE_ADDRESS
static_assert(sizeof(kaEntries) / sizeof(kaEntries[0]) == MORZ_ENTRY_COUNT, "every entry served");

// ---- the platform ------------------------------------------------------

int g_iModuleTag = 0;
thread_local uint32_t t_ulLastError = 0;
bool g_bLibraryMissing = false;
const char* g_szMissingEntry = nullptr;
}  // namespace

int RtPrintf(const char* szFormat, ...) {
    // Formatted in full so that every argument is read, then discarded.
    static char s_azSink[1 << 16];
    va_list ap;
    va_start(ap, szFormat);
    int n = std::vsnprintf(s_azSink, sizeof(s_azSink), szFormat, ap);
    va_end(ap);
    return n;
}

RtModule LoadLibraryW(const char16_t*) {
    if (g_bLibraryMissing) {
        t_ulLastError = RT_ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    return reinterpret_cast<RtModule>(&g_iModuleTag);
}

RtProc GetProcAddress(RtModule hModule, const char* szProcName) {
    if (hModule == reinterpret_cast<RtModule>(&g_iModuleTag)
        && (g_szMissingEntry == nullptr || std::strcmp(g_szMissingEntry, szProcName) != 0)) {
        for (const EntryAddress& t : kaEntries) {
            if (std::strcmp(t.szName, szProcName) == 0) return t.pfn;
        }
    }
    t_ulLastError = RT_ERROR_PROC_NOT_FOUND;
    return nullptr;
}

int FreeLibrary(RtModule hModule) { return hModule == reinterpret_cast<RtModule>(&g_iModuleTag) ? 1 : 0; }

uint32_t GetLastError(void) { return t_ulLastError; }

void Sleep(uint32_t) {}

void ExitProcess(uint32_t ulExitCode) {
    if (ulExitCode != 0) Broken("exit code other than 0", "ExitProcess");
    mainrun::ExitToRunner(ulExitCode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t nData) {
    g_pbInput = pbData;
    g_nInput = nData;
    std::memset(g_aHandles, 0, sizeof(g_aHandles));
    std::memset(g_aRegistrations, 0, sizeof(g_aRegistrations));
    g_iCallbackDepth = 0;
    std::memset(&g_tDriverEntryTable, 0, sizeof(g_tDriverEntryTable));

    // The first byte may take the library or one entry away.
    uint8_t bLoader = Take8();
    g_bLibraryMissing = bLoader == 0xFF;
    g_szMissingEntry = nullptr;
    if (bLoader >= 0xC0 && bLoader < 0xFF) {
        g_szMissingEntry = g_tDriverLookupOrder.at[(bLoader - 0xC0) % MORZ_ENTRY_COUNT].szName;
    }

    mainrun::RunMorzMain();

    for (const OpenHandle& t : g_aHandles) {
        if (t.uh != 0) Broken("handle left open at exit", "ExitProcess");
    }
    return 0;
}
