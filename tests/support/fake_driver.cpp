/*
 * Plays the driver library inside the test process: DriverEntryAddress hands out a FakeEntry::Call
 * for a name, and that call is logged first, then answered by a queued fault, by a hook or by the
 * configured status, in that order. The entries reach this shared state under g_lock. ResetDriver
 * must run before the first call, because it alone installs the default hooks; without them an
 * open call returns 0 and leaves the handle unset.
 */
#include "fake_driver.h"

#include "app/morz_app.h"
#include "fake_platform.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace fake {
namespace {

struct PendingFault {
    std::string zName;
    uint32_t ulStatus;
    size_t nRemaining;  // calls until it fires; 0: every call
};

DriverState g_driver;
std::vector<PendingFault> g_aFaults;
std::recursive_mutex g_lock;  // entries may be called from several threads

uint32_t StatusOf(const char* szName) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto it = g_driver.mStatus.find(szName);
    return it == g_driver.mStatus.end() ? 0 : it->second;
}

// Record a call and its arguments; true with *pulStatus set when an
// injected failure fires.
bool RecordCall(const char* szName, std::vector<uint64_t> aullArgs, uint32_t* pulStatus) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_driver.azCalls.push_back(szName);
    g_driver.aullLastArgs = std::move(aullArgs);
    for (size_t i = 0; i < g_aFaults.size(); i++) {
        PendingFault& tFault = g_aFaults[i];
        if (tFault.zName != szName) continue;
        // Zero is tested before the decrement, which would wrap a size_t. With nth 2 the first
        // call counts down to 1 and runs on, and the second reaches 0 and fails.
        if (tFault.nRemaining == 0) {
            *pulStatus = tFault.ulStatus;
            FaultInjected(szName);
            return true;
        }
        if (--tFault.nRemaining == 0) {
            *pulStatus = tFault.ulStatus;
            // The status is read before this, since tFault refers to the element being erased.
            g_aFaults.erase(g_aFaults.begin() + static_cast<long>(i));
            FaultInjected(szName);
            return true;
        }
    }
    return false;
}

// Copies under the lock so that the hook itself runs without it: a hook may block, or replace
// itself in g_driver, without stalling other threads or destroying the function that is running.
template <typename THook>
THook CopyHook(const THook& hook) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    return hook;
}

// Entry names by slot.
struct EntryNames {
    // Slots count from 1, so index 0 stays null.
    const char* asz[MORZ_ENTRY_COUNT + 1];
};

constexpr EntryNames BuildEntryNames() {
    EntryNames t{};
#define FAKE_NAME_BY_SLOT(ulSlot, ulRank, name, params, args) t.asz[ulSlot] = #name;
    MORZ_DRIVER_ENTRIES(FAKE_NAME_BY_SLOT)
#undef FAKE_NAME_BY_SLOT
    return t;
}

constexpr EntryNames kEntryNames = BuildEntryNames();

// One fake entry: takes the parameters that the entry's function type
// gives and hands them to the hook exactly as they came. It does not use
// the entry list's argument column, so a slip there (an argument left out,
// doubled or swapped in a forwarder) shows in the tests.
template <uint32_t ulSlot, auto pmHook, typename TPfn>
struct FakeEntry;

template <uint32_t ulSlot, auto pmHook, typename... TArgs>
struct FakeEntry<ulSlot, pmHook, uint32_t (*)(TArgs...)> {
    static uint32_t Call(TArgs... args) {
        const char* szName = kEntryNames.asz[ulSlot];
        uint32_t ulStatus = 0;
        // A call failed by injection is still logged, but its output parameters stay untouched.
        if (RecordCall(szName, {ArgumentWord(args)...}, &ulStatus)) return ulStatus;
        auto hook = CopyHook(g_driver.hooks.*pmHook);
        if (hook) return hook(args...);
        return StatusOf(szName);
    }
};

struct EntryAddress {
    const char* szName;
    RtProc pfn;
};

// RtProc is only a common type for the table; a caller must cast back to the entry's own PFN type
// before calling.
const EntryAddress kaEntries[] = {
#define FAKE_ENTRY_ADDRESS(ulSlot, ulRank, name, params, args) \
    {#name, reinterpret_cast<RtProc>(&FakeEntry<ulSlot, &DriverHooks::name, PFN_##name>::Call)},
    MORZ_DRIVER_ENTRIES(FAKE_ENTRY_ADDRESS)
#undef FAKE_ENTRY_ADDRESS
};

// Only the addresses matter: three distinct non-null handle values.
int g_aiHandleTags[3];

void InstallDefaultHooks() {
    DriverHooks& h = g_driver.hooks;
    h.xDriverOpen = [](MORZ_HANDLE* ph) {
        uint32_t ul = StatusOf("xDriverOpen");
        if (ul == 0) *ph = kDriverHandle;
        return ul;
    };
    h.xSysdeviceOpen = [](MORZ_HANDLE, const char*, MORZ_HANDLE* ph) {
        uint32_t ul = StatusOf("xSysdeviceOpen");
        if (ul == 0) *ph = kSysdeviceHandle;
        return ul;
    };
    h.xChannelOpen = [](MORZ_HANDLE, const char*, uint32_t, MORZ_HANDLE* ph) {
        uint32_t ul = StatusOf("xChannelOpen");
        if (ul == 0) *ph = kChannelHandle;
        return ul;
    };
    // The enumerations ignore mStatus; another answer takes a hook or FailCall.
    h.xDriverEnumBoards = [](MORZ_HANDLE, uint32_t, uint32_t, BoardInfoRecord*) { return kNoMoreItems; };
    h.xDriverEnumChannels = [](MORZ_HANDLE, uint32_t, uint32_t, uint32_t, ChannelInfoRecord*) { return kNoMoreItems; };
    h.xDriverGetErrorDescription = [](uint32_t ulError, char* szBuffer, uint32_t ulSize) {
        // The text takes 31 bytes with its terminator; a smaller ulSize cuts it short but still
        // terminates it, and 0 writes nothing.
        std::snprintf(szBuffer, ulSize, "fake description of 0x%08X", ulError);
        return StatusOf("xDriverGetErrorDescription");
    };
}

}  // namespace

const MORZ_HANDLE kDriverHandle = &g_aiHandleTags[0];
const MORZ_HANDLE kSysdeviceHandle = &g_aiHandleTags[1];
const MORZ_HANDLE kChannelHandle = &g_aiHandleTags[2];

DriverState& Driver() { return g_driver; }

void ResetDriver() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    // Assigned in place, so references from Driver() stay valid; it empties the hooks, so the
    // defaults go in afterwards.
    g_driver = DriverState();
    g_aFaults.clear();
    InstallDefaultHooks();
}

RtProc DriverEntryAddress(const char* szName) {
    for (const EntryAddress& t : kaEntries) {
        if (std::strcmp(t.szName, szName) == 0) return t.pfn;
    }
    return nullptr;
}

size_t CallCount(const std::string& zName) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    size_t n = 0;
    for (const std::string& z : g_driver.azCalls) n += (z == zName);
    return n;
}

void FailCall(const std::string& zName, uint32_t ulStatus, size_t nth) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    // Faults for one name queue up: two with nth 1 fail the next two calls in turn, and one with
    // nth 0 stays until ResetDriver.
    g_aFaults.push_back(PendingFault{zName, ulStatus, nth});
}

__attribute__((noinline)) void FaultInjected(const char* szName) {
    // Intentionally empty and not inlined: set a breakpoint here.
    asm volatile("" : : "r"(szName) : "memory");
}

uint32_t BindFakeDriver() {
    static DriverInitRecord tInit;
    return morZInitDriver(&tInit);
}

void UnbindFakeDriver() {
    // Clears the table directly, so no deinit call is logged and it works with nothing bound.
    std::memset(&g_tDriverEntryTable, 0, sizeof(g_tDriverEntryTable));
}

}  // namespace fake
