// A small driver for the checking layer's own test: the 58 entries return 0
// and write nothing, except the few below, which misbehave when the test
// asks (FixtureMode) in ways that the hostile driver does not show: a write
// past a buffer, a handle handed out twice, a state not written, a
// callback after morZDeinitDriver, a late callback through a registration
// long ended.
#include "sim_abi.h"

#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __attribute__((dllexport))
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using sim::Handle;

// The misbehaviour asked for: "" (none), "overrun", "same-handle".
std::string g_zMode;
uintptr_t g_uNextHandle = 0x1000;
// Every registration made, in order.
struct Registration {
    uint32_t ulNotification;
    sim::NotifyCallback pfn;
    void* pvUser;
};
std::vector<Registration> g_aRegistrations;

Handle NewHandle() {
    if (g_zMode == "same-handle") return reinterpret_cast<Handle>(uintptr_t(0x5000));
    g_uNextHandle += 0x1000;
    return reinterpret_cast<Handle>(g_uNextHandle);
}

// Every entry not named below: status 0, nothing written.
template <int N>
struct Entry {
    template <typename... TArgs>
    static uint32_t Call(TArgs...) {
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xDriverOpen> {
    static uint32_t Call(Handle* ph) {
        *ph = NewHandle();
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelOpen> {
    static uint32_t Call(Handle, const char*, uint32_t, Handle* ph) {
        *ph = NewHandle();
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelIORead> {
    static uint32_t Call(Handle, uint32_t, uint32_t, uint32_t ulLength, void* pvData, uint32_t) {
        // "overrun": four bytes more than asked for.
        std::memset(pvData, 0xEE, ulLength + (g_zMode == "overrun" ? 4 : 0));
        return 0;
    }
};

template <>
struct Entry<sim::kEntry_xChannelRegisterNotification> {
    static uint32_t Call(Handle, uint32_t ulNotification, sim::NotifyCallback pfn, void* pvUser) {
        g_aRegistrations.push_back({ulNotification, pfn, pvUser});
        return 0;
    }
};

}  // namespace

#define FIXTURE_DEFINE_EXPORT(name, params, args) \
    FIXTURE_EXPORT uint32_t name params { return Entry<sim::kEntry_##name>::Call args; }
SIM_ENTRIES(FIXTURE_DEFINE_EXPORT)
#undef FIXTURE_DEFINE_EXPORT

// The test's controls.
FIXTURE_EXPORT void FixtureMode(const char* szMode) {
    g_zMode = szMode;
}

// How many registrations were made so far.
FIXTURE_EXPORT int FixtureRegistrations() {
    return static_cast<int>(g_aRegistrations.size());
}

// Calls the callback of registration i (counted from 0), or the last one
// for -1, as the driver's own thread would, with its number and user
// pointer, whether or not it was unregistered since.
FIXTURE_EXPORT void FixtureNotify(int i) {
    if (i < 0) i = FixtureRegistrations() - 1;
    if (i < 0 || i >= FixtureRegistrations()) return;
    const Registration& t = g_aRegistrations[static_cast<size_t>(i)];
    t.pfn(t.ulNotification, 0, nullptr, t.pvUser);
}
