// A fake driver library for in-process tests. Each of the 58 entries
// records its call and then runs the test's hook for it, if one is set, or
// a default: the open calls write a handle, the enumerations report that
// there is nothing (more) to list, the error description names the status,
// every other entry returns its configured status (0 unless set).
#pragma once

#include "binding/morz_driver.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// Handles that the default open calls write.
extern const MORZ_HANDLE kDriverHandle;
extern const MORZ_HANDLE kSysdeviceHandle;
extern const MORZ_HANDLE kChannelHandle;

// Status of the default enumerations: no board or channel at this index.
constexpr uint32_t kNoMoreItems = 0xC0DE0001;

// One optional hook per entry: fake::Driver().hooks.<name> = [](...) {...};
struct DriverHooks {
#define FAKE_DECLARE_HOOK(ulSlot, ulRank, name, params, args) std::function<uint32_t params> name;
    MORZ_DRIVER_ENTRIES(FAKE_DECLARE_HOOK)
#undef FAKE_DECLARE_HOOK
};

struct DriverState {
    DriverHooks hooks;
    std::map<std::string, uint32_t> mStatus;  // status of an entry without hook
    std::vector<std::string> azCalls;         // entry names, in call order
    std::vector<uint64_t> aullLastArgs;       // the latest call's arguments, as ArgumentWord gives them
};

// An argument of an entry as a 64-bit word: a number's value, a pointer's
// address.
inline uint64_t ArgumentWord(uint32_t ul) { return ul; }
template <typename T>
uint64_t ArgumentWord(T* pv) {
    return reinterpret_cast<uintptr_t>(pv);
}

DriverState& Driver();

// Back to the defaults: no hooks, no statuses, no calls recorded.
void ResetDriver();

// The address of the fake entry with this name, or null.
RtProc DriverEntryAddress(const char* szName);

// Calls of the entry so far.
size_t CallCount(const std::string& zName);

// Make the entry's Nth call from now (1: the next) return ulStatus instead
// of running; nth 0 makes every call fail. Calls FaultInjected() when hit.
void FailCall(const std::string& zName, uint32_t ulStatus, size_t nth = 1);

// Called whenever an injected failure fires: a place for a breakpoint.
void FaultInjected(const char* szName);

// Convenience: bind the system to the fake driver through its own
// morZInitDriver (with a zeroed init record) and unbind it again.
uint32_t BindFakeDriver();
void UnbindFakeDriver();

}  // namespace fake
